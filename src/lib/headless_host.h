#pragma once
// A Host without a display, for orvane-dev-invoke and the tests. Events and
// channel messages go to an optional sink and are recorded unless switched
// off; windows are recorded by label, with whether they are visible or
// minimised and which one has the focus.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/host.h"

namespace orvane {

class HeadlessHost : public Host {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  struct WindowRecord {
    WindowOptions options;  // url: the address last loaded
    bool visible = true;
    bool minimised = false;
  };
  // Called for every emitted event, under the host's lock (so in order).
  std::function<void(const Event&)> on_event;
  // Decides when a paced event (emit_paced) is taken: gets each, after
  // on_event, with its `taken`, to call on any thread. Without it a paced
  // event is taken once on_event has returned (the tool's on_event returns
  // once its output has room for the event).
  std::function<void(const Event&, std::function<void()> taken)> on_paced_event;
  std::function<void(int)> on_exit;
  // Whether events() keeps every event (the tests read them). A tool that
  // passes each on to on_event and lives as long as its caller keeps none:
  // a terminal that prints without end would grow its memory without end.
  // Set before the first event.
  bool record_events = true;

  void emit(std::string_view event, const Json& payload) override;
  void emit_paced(std::string_view event, const Json& payload, std::function<void()> taken) override;
  void send_channel(std::string_view window, uint64_t channel_id, const Json& payload) override;
  void post_ui(std::function<void()> fn) override { fn(); }

  bool has_window(std::string_view label) override;
  std::expected<void, DesktopError> open_window(const WindowOptions& options) override;
  std::expected<void, DesktopError> navigate_window(std::string_view label, std::string_view url) override;
  std::expected<void, DesktopError> show_window(std::string_view label) override;
  std::expected<void, DesktopError> unhide_window(std::string_view label) override;
  std::expected<void, DesktopError> focus_window(std::string_view label) override;
  std::expected<void, DesktopError> close_window(std::string_view label) override;
  std::expected<void, DesktopError> eval_script(std::string_view label, std::string_view script) override;
  std::optional<std::string> window_url(std::string_view label) override;
  std::expected<void, DesktopError> open_external(std::string_view url) override;
  void exit(int code) override;
  void restart() override {}

  std::vector<Event> events() const;
  std::vector<std::string> opened_urls() const;
  std::optional<WindowRecord> window(std::string_view label) const;
  // The label of the window with the focus; empty when none has it.
  std::string focused_window() const;
  // What the user does to a window outside the program (hide, minimise).
  void set_window_state(std::string_view label, bool visible, bool minimised);

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::map<std::string, WindowRecord, std::less<>> windows_;
  std::string focused_;
  std::vector<std::string> opened_urls_;
};

}  // namespace orvane
