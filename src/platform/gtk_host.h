#pragma once
// The Host the program runs on: GTK windows with one WebKit webview each,
// found by label. Every Host method is safe from any thread; work that
// touches GTK runs on the UI thread through the UiQueue (and the caller waits
// where the method returns a result).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/host.h"
#include "lib/run.h"
#include "platform/event_hub.h"
#include "platform/page_scripts.h"
#include "platform/ui_queue.h"

namespace orvane::platform {

class Bridge;

struct WindowSpec {
  std::string label;
  std::string title;
  std::string url;
  int width = 1280;
  int height = 800;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
};

// One window of the program. Owned by the GtkHost; gone when the GTK window is destroyed.
struct WebWindow {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Scripts asked for while a navigation has not committed yet: they belong
  // to the page that is coming, so they wait for it (and go if it fails).
  PageScriptQueue scripts;
};

class GtkHost : public Host {
 public:
  // `argv` is the program's command line as given (restart runs it again).
  GtkHost(UiQueue& ui, std::vector<std::string> argv);

  // Completes the host once GTK runs. UI thread; before any window exists.
  void start(GtkApplication* app, WebKitWebContext* context, Bridge* bridge, bool automation,
             GdkPixbuf* icon);

  // UI thread only.
  WebWindow* create_window(const WindowSpec& spec);  // nullptr when the label is taken
  WebWindow* find_window(std::string_view label);
  WebWindow* find_by_view(WebKitWebView* view);
  EventHub& events() { return events_; }
  // Evaluates `script` in the page's own world now; errors are dropped.
  void run_script(WebWindow& window, std::string_view script);
  // Evaluates `script` in the window's current page, or in the page being
  // loaded once it has committed; dropped when that load fails first.
  void run_script_in_page(WebWindow& window, std::string script);
  // Evaluates `script` in the bridge world of the page the window shows now
  // (not held for a page on its way: what it answers belongs to the page
  // that asked); dropped when the window is gone. Its result is not asked
  // for. UI thread.
  void run_in_bridge_world(std::string_view label, std::string_view script);
  // Delivers an event to the handlers of one window's page; a paced one's
  // receipt is held until the page has handled it or has gone (replaced or
  // its window closed: the event hub lets go of it then).
  void deliver(const EventDelivery& delivery);
  UiQueue& ui() { return ui_; }
  // The program's executable as it was when the program started.
  const std::string& executable() const { return executable_; }

  // Host
  void emit(std::string_view event, const Json& payload) override;
  void emit_paced(std::string_view event, const Json& payload, std::function<void()> taken) override;
  void send_channel(std::string_view window, uint64_t channel_id, const Json& payload) override;
  void post_ui(std::function<void()> fn) override { ui_.post(std::move(fn)); }
  bool has_window(std::string_view label) override;
  std::expected<void, DesktopError> open_window(const WindowOptions& options) override;
  std::expected<void, DesktopError> navigate_window(std::string_view label, std::string_view url) override;
  // Shows, unminimizes and focuses the window, in that order.
  std::expected<void, DesktopError> show_window(std::string_view label) override;
  std::expected<void, DesktopError> unhide_window(std::string_view label) override;
  std::expected<void, DesktopError> focus_window(std::string_view label) override;
  std::expected<void, DesktopError> close_window(std::string_view label) override;
  std::expected<void, DesktopError> eval_script(std::string_view label, std::string_view script) override;
  std::optional<std::string> window_url(std::string_view label) override;
  std::expected<void, DesktopError> open_external(std::string_view url) override;
  // Both end the main loop as closing the last window does (the first
  // request stands); the program then ends its WebKit processes and shuts
  // its work down before the process exits with `code` (requested_end) or
  // runs again (exec_again).
  void exit(int code) override;
  void restart() override;

  // Destroys the application's windows and ends its main loop. UI thread.
  static void quit(GtkApplication* app);
  // How a page asked the program to end, if it did. UI thread, or once the
  // main loop has ended.
  std::optional<ProgramEnd> requested_end() const { return requested_end_; }
  // Runs the program's own executable again with the same arguments, in
  // place; returns only when that failed. Once the program has shut down.
  void exec_again();

 private:
  // A new webview for the window `label`, floating (the window takes it).
  WebKitWebView* new_view(const std::string& label);
  void end_program(ProgramEnd end);
  static void on_destroy(GtkWidget* widget, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent event, gchar* uri, GError* error,
                                 gpointer self);

  UiQueue& ui_;
  std::vector<std::string> argv_;
  std::string executable_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  Bridge* bridge_ = nullptr;
  bool automation_ = false;
  GdkPixbuf* icon_ = nullptr;
  // UI thread only.
  std::map<std::string, std::unique_ptr<WebWindow>, std::less<>> windows_;
  EventHub events_;
  std::optional<ProgramEnd> requested_end_;  // UI thread
};

}  // namespace orvane::platform
