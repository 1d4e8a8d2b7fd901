#pragma once
// The program's view of the desktop it runs on. The GTK host implements it in
// src/platform; the headless host (tools and tests) records what happens.
// Every method is safe to call from any thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "util/json.h"

namespace orvane {

struct WindowOptions {
  std::string label;
  std::string url;
  std::string title;
  int width = 1280;
  int height = 800;
  // The smallest inner size the user can give the window; 0: no limit.
  int min_width = 0;
  int min_height = 0;
};

class Host {
 public:
  virtual ~Host() = default;

  // App-wide event to every page that listens for `event`.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // The same, for a producer that waits for its pages (a terminal's output,
  // see util/flow_window.h): `taken` runs once, on any thread, when the
  // event is done with: every page it went to has handled it (a promise its
  // handler returned included) or has gone away. An event emitted while no
  // page listens is kept, never dropped for its number (its producer bounds
  // what it has out), and is done with once a page that subscribes has
  // handled it.
  virtual void emit_paced(std::string_view event, const Json& payload, std::function<void()> taken) = 0;
  // One progress record on a page's channel (`window` is the calling window).
  virtual void send_channel(std::string_view window, uint64_t channel_id, const Json& payload) = 0;
  // Runs `fn` on the UI thread (or inline where there is none).
  virtual void post_ui(std::function<void()> fn) = 0;

  // Windows, by label.
  virtual bool has_window(std::string_view label) = 0;
  // Fails when a window with that label exists already.
  virtual std::expected<void, DesktopError> open_window(const WindowOptions& options) = 0;
  virtual std::expected<void, DesktopError> navigate_window(std::string_view label, std::string_view url) = 0;
  // Shows, unminimizes and focuses the window, in that order.
  virtual std::expected<void, DesktopError> show_window(std::string_view label) = 0;
  // Makes a hidden window visible; a minimised one stays minimised, and the
  // focus stays where it is.
  virtual std::expected<void, DesktopError> unhide_window(std::string_view label) = 0;
  // Raises the window and gives it the input focus; a hidden or minimised
  // window stays as it is.
  virtual std::expected<void, DesktopError> focus_window(std::string_view label) = 0;
  virtual std::expected<void, DesktopError> close_window(std::string_view label) = 0;
  virtual std::expected<void, DesktopError> eval_script(std::string_view label, std::string_view script) = 0;
  // The current address of a window's page.
  virtual std::optional<std::string> window_url(std::string_view label) = 0;

  // Opens a URL with the desktop's default handler.
  virtual std::expected<void, DesktopError> open_external(std::string_view url) = 0;
  // End the program as closing its last window does (work shut down, the
  // desktop's helper processes ended), then the process with `code`, or run
  // the program again in its place.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
};

}  // namespace orvane
