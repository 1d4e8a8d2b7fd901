#include "platform/gtk_host.h"

#include <unistd.h>

#include "core/desktop_log.h"
#include "platform/bridge.h"
#include "platform/drag_drop.h"
#include "platform/platform_texts.h"
#include "platform/script_dialogs.h"
#include "util/process_executable.h"

namespace orvane::platform {
namespace {

std::string js_value(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A paced event's script, until WebKit answers it: the event hub holds its
// receipt under `held` for the window's page.
struct PacedScript {
  GtkHost* host;
  uint64_t held;
};

// WebKit answers every call exactly once, also when the page has gone (a
// reload, the window closed, its web process ended); the page's receipts go
// with the page already (EventHub::forget_window), and a page still there
// lets go of the event's here.
void on_paced_handled(GObject* view, GAsyncResult* result, gpointer pending) {
  std::unique_ptr<PacedScript> script(static_cast<PacedScript*>(pending));
  GError* error = nullptr;
  // The value is WebKit's, in its shared JavaScript context: released here,
  // so that the program holds none of WebKit's engine past this call. A
  // script that failed, or whose page went, counts as handled all the same.
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
  script->host->events().handled(script->held);
}

DesktopError no_window(std::string_view label) {
  return DesktopError::framework(texts::kWindowNotFound + std::string(label));
}

// Runs `fn` on the UI thread and waits for its answer; once the main loop
// has ended nothing runs there any more, and the caller learns so at once.
template <class Fn>
std::expected<void, DesktopError> on_ui(UiQueue& ui, Fn fn) {
  auto answer = ui.call(std::move(fn));
  if (!answer) return std::unexpected(DesktopError::framework(texts::kMainLoopEnded));
  return std::move(*answer);
}

// The executable's path when the program started: a restart after an
// update must run the file now at that path, not the replaced inode that
// /proc/self/exe keeps pointing to.
std::string executable_path() { return own_executable().value_or("/proc/self/exe"); }

}  // namespace

GtkHost::GtkHost(UiQueue& ui, std::vector<std::string> argv) : ui_(ui), argv_(std::move(argv)) {
  executable_ = executable_path();
}

void GtkHost::start(GtkApplication* app, WebKitWebContext* context, Bridge* bridge, bool automation,
                    GdkPixbuf* icon) {
  app_ = app;
  context_ = context;
  bridge_ = bridge;
  automation_ = automation;
  icon_ = icon;
}

// Every webview of the program is made here, so none is without the page
// bridge or the program's own alert, confirm and prompt dialogs.
WebKitWebView* GtkHost::new_view(const std::string& label) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  bridge_->attach(content, label);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                            content, "is-controlled-by-automation", automation_, nullptr));
  g_object_unref(content);
  attach_script_dialogs(view);
  return view;
}

WebWindow* GtkHost::create_window(const WindowSpec& spec) {
  if (windows_.count(spec.label) > 0) return nullptr;
  WebKitWebView* view = new_view(spec.label);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry geometry{};
    geometry.min_width = spec.min_width;
    geometry.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  if (icon_ != nullptr) gtk_window_set_icon(GTK_WINDOW(window), icon_);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_application_add_window(app_, GTK_WINDOW(window));

  auto entry = std::make_unique<WebWindow>();
  entry->label = spec.label;
  entry->window = GTK_WINDOW(window);
  entry->view = view;
  WebWindow* raw = entry.get();
  windows_.emplace(spec.label, std::move(entry));
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), this);
  attach_drag_drop(*this, *raw);

  webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show_all(window);
  return raw;
}

WebWindow* GtkHost::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WebWindow* GtkHost::find_by_view(WebKitWebView* view) {
  for (auto& [_, w] : windows_) {
    if (w->view == view) return w.get();
  }
  return nullptr;
}

void GtkHost::on_destroy(GtkWidget* widget, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  for (auto it = host->windows_.begin(); it != host->windows_.end(); ++it) {
    if (GTK_WIDGET(it->second->window) == widget) {
      host->events_.forget_window(it->first);
      host->windows_.erase(it);
      return;
    }
  }
}

// A committed navigation replaces the page, and its handlers go with it (and
// what it still owed paced events: nothing waits for a page that is gone);
// the new page subscribes again.
void GtkHost::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  WebWindow* w = host->find_by_view(view);
  if (w == nullptr) return;
  if (event == WEBKIT_LOAD_STARTED) {
    w->scripts.navigation_started();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    host->events_.forget_window(w->label);
    for (const auto& script : w->scripts.navigation_committed()) host->run_script(*w, script);
  }
}

// Also a load that a newer one cancels, or that becomes a download. The
// webview's own handler (its error page) still runs.
gboolean GtkHost::on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar*, GError*, gpointer self) {
  auto* host = static_cast<GtkHost*>(self);
  if (WebWindow* w = host->find_by_view(view)) w->scripts.navigation_failed();
  return FALSE;
}

void GtkHost::run_script_in_page(WebWindow& window, std::string script) {
  if (auto now = window.scripts.submit(std::move(script))) run_script(window, *now);
}

void GtkHost::run_script(WebWindow& window, std::string_view script) {
  webkit_web_view_evaluate_javascript(window.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkHost::run_in_bridge_world(std::string_view label, std::string_view script) {
  WebWindow* window = find_window(label);
  if (window == nullptr) return;
  webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkHost::deliver(const EventDelivery& delivery) {
  WebWindow* window = find_window(delivery.window);
  if (window == nullptr) return;
  const std::string call = "window.__ORVANE__&&window.__ORVANE__.__event(" + js_value(Json(delivery.event)) + "," +
                           js_value(delivery.payload) + ")";
  if (!delivery.receipt) {
    run_script(*window, call + ";");
    return;
  }
  // The page's __event answers with a promise when a handler returned one
  // (the terminal's, once its widget has parsed the bytes); WebKit answers
  // this call once that promise settles, or, for a page that went first,
  // once it has collected it: the event hub lets go of the page's receipts
  // at once instead.
  const std::string body = "return " + call + ";";
  const uint64_t held = events_.hold(window->label, delivery.receipt);
  webkit_web_view_call_async_javascript_function(window->view, body.data(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, nullptr, on_paced_handled,
                                                 new PacedScript{this, held});
}

void GtkHost::emit(std::string_view event, const Json& payload) {
  ui_.post([this, event = std::string(event), payload] {
    for (const auto& delivery : events_.emit(event, payload)) deliver(delivery);
  });
}

void GtkHost::emit_paced(std::string_view event, const Json& payload, std::function<void()> taken) {
  auto receipt = std::make_shared<const PacedReceipt>(std::move(taken));
  ui_.post([this, event = std::string(event), payload, receipt = std::move(receipt)]() mutable {
    for (const auto& delivery : events_.emit(event, payload, std::move(receipt))) deliver(delivery);
  });
}

void GtkHost::send_channel(std::string_view window, uint64_t channel_id, const Json& payload) {
  ui_.post([this, label = std::string(window), channel_id, payload] {
    WebWindow* w = find_window(label);
    if (w == nullptr) return;
    run_script(*w, "window.__ORVANE__&&window.__ORVANE__.__channel(" + std::to_string(channel_id) + "," +
                       js_value(payload) + ");");
  });
}

bool GtkHost::has_window(std::string_view label) {
  return ui_.call([&] { return find_window(label) != nullptr; }).value_or(false);
}

std::expected<void, DesktopError> GtkHost::open_window(const WindowOptions& options) {
  return on_ui(ui_, [&]() -> std::expected<void, DesktopError> {
    WindowSpec spec{options.label,  options.title,     options.url,       options.width,
                    options.height, options.min_width, options.min_height};
    if (create_window(spec) == nullptr) {
      return std::unexpected(DesktopError::framework(texts::kWindowExists + options.label));
    }
    return {};
  });
}

std::expected<void, DesktopError> GtkHost::navigate_window(std::string_view label, std::string_view url) {
  return on_ui(ui_, [&]() -> std::expected<void, DesktopError> {
    WebWindow* w = find_window(label);
    if (w == nullptr) return std::unexpected(no_window(label));
    webkit_web_view_load_uri(w->view, std::string(url).c_str());
    return {};
  });
}

std::expected<void, DesktopError> GtkHost::show_window(std::string_view label) {
  return on_ui(ui_, [&]() -> std::expected<void, DesktopError> {
    WebWindow* w = find_window(label);
    if (w == nullptr) return std::unexpected(no_window(label));
    gtk_widget_show(GTK_WIDGET(w->window));
    gtk_window_deiconify(w->window);
    gtk_window_present(w->window);
    return {};
  });
}

std::expected<void, DesktopError> GtkHost::unhide_window(std::string_view label) {
  return on_ui(ui_, [&]() -> std::expected<void, DesktopError> {
    WebWindow* w = find_window(label);
    if (w == nullptr) return std::unexpected(no_window(label));
    gtk_widget_show(GTK_WIDGET(w->window));
    return {};
  });
}

std::expected<void, DesktopError> GtkHost::focus_window(std::string_view label) {
  return on_ui(ui_, [&]() -> std::expected<void, DesktopError> {
    WebWindow* w = find_window(label);
    if (w == nullptr) return std::unexpected(no_window(label));
    // gtk_window_present would also map and deiconify the window; a focus
    // request leaves a hidden or minimised window where it is.
    if (!gtk_widget_get_visible(GTK_WIDGET(w->window))) return {};
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0) return {};
    gtk_window_present(w->window);
    return {};
  });
}

std::expected<void, DesktopError> GtkHost::close_window(std::string_view label) {
  return on_ui(ui_, [&]() -> std::expected<void, DesktopError> {
    WebWindow* w = find_window(label);
    if (w == nullptr) return std::unexpected(no_window(label));
    gtk_widget_destroy(GTK_WIDGET(w->window));
    return {};
  });
}

std::expected<void, DesktopError> GtkHost::eval_script(std::string_view label, std::string_view script) {
  return on_ui(ui_, [&]() -> std::expected<void, DesktopError> {
    WebWindow* w = find_window(label);
    if (w == nullptr) return std::unexpected(no_window(label));
    run_script_in_page(*w, std::string(script));
    return {};
  });
}

std::optional<std::string> GtkHost::window_url(std::string_view label) {
  return ui_
      .call([&]() -> std::optional<std::string> {
        WebWindow* w = find_window(label);
        if (w == nullptr) return std::nullopt;
        const char* uri = webkit_web_view_get_uri(w->view);
        return std::string(uri != nullptr ? uri : "");
      })
      .value_or(std::nullopt);
}

std::expected<void, DesktopError> GtkHost::open_external(std::string_view url) {
  return on_ui(ui_, [&]() -> std::expected<void, DesktopError> {
    GError* error = nullptr;
    // The desktop's handler for the URL's scheme; no shell is involved.
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
      std::string text = error != nullptr ? error->message : "failed to open " + std::string(url);
      g_clear_error(&error);
      return std::unexpected(DesktopError::framework(text));
    }
    return {};
  });
}

void GtkHost::quit(GtkApplication* app) {
  GList* windows = g_list_copy(gtk_application_get_windows(app));
  for (GList* w = windows; w != nullptr; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
  g_list_free(windows);
  // Also when something still holds the application.
  g_application_quit(G_APPLICATION(app));
}

// The page's exit and restart end the program as closing its windows does:
// the main loop ends, WebKit's processes are ended and the program's work
// shut down (lib/run.cc), and only then does the process exit or run again.
void GtkHost::end_program(ProgramEnd end) {
  ui_.post([this, end] {
    if (requested_end_ || app_ == nullptr) return;  // the first request stands
    requested_end_ = end;
    desktop_log(end.restart ? std::string(texts::kLogRestartRequested)
                            : texts::kLogExitRequested + std::to_string(end.code));
    quit(app_);
  });
}

void GtkHost::exit(int code) { end_program({.restart = false, .code = code}); }

void GtkHost::restart() { end_program({.restart = true, .code = 0}); }

void GtkHost::exec_again() {
  std::vector<char*> args;
  for (auto& a : argv_) args.push_back(a.data());
  args.push_back(nullptr);
  ::execv(executable_.c_str(), args.data());
  ::execv("/proc/self/exe", args.data());
}

}  // namespace orvane::platform
