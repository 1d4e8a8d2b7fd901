#include "platform/gtk_app.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/app_data_dir.h"
#include "core/desktop_log.h"
#include "platform/bridge.h"
#include "platform/desktop_entry.h"
#include "platform/gtk_host.h"
#include "platform/inherited_children.h"
#include "platform/launch_options.h"
#include "platform/paint_mode.h"
#include "platform/platform_texts.h"
#include "platform/plugins/plugins.h"
#include "platform/webview_downloads.h"
#include "platform/ui_queue.h"
#include "platform/web_context.h"
#include "platform/web_processes.h"
#include "util/env.h"
#include "util/stop_signals.h"

namespace orvane::platform {
namespace {

constexpr char kWebviewDataDir[] = "webview";
constexpr char kAutomationWindowPrefix[] = "automation-";

// A configured page is an embedded asset unless it names a scheme.
std::string page_url(const std::string& configured) {
  if (configured.find("://") != std::string::npos) return configured;
  return std::string(kAssetOrigin) + "/" + (configured.starts_with('/') ? configured.substr(1) : configured);
}

class GtkApp final : public AppBuilder, public App {
 public:
  GtkApp(int argc, char** argv)
      : argc_(argc), argv_(argv), options_(parse_launch_options(arguments(argc, argv), env_value(kAutomationEnv))),
        host_(ui_, {argv, argv + argc}), bridge_(host_) {
    watch_stop_signals();
    // Before the program starts any process: a restart leaves the earlier
    // program's children to this one.
    reap_inherited_children();
    add_event_plugin(bridge_, host_);
  }

  // AppBuilder
  void add_plugin(Plugin plugin, PluginOptions options) override {
    switch (plugin) {
      case Plugin::DeepLink:
        break;  // links arrive through the command line (start_urls, on_open_urls)
      case Plugin::Dialog:
        add_dialog_plugin(bridge_, host_);
        break;
      case Plugin::Opener:
        add_opener_plugin(bridge_, host_);
        bridge_.set_open_links_on_click(options.open_links_on_click);
        break;
      case Plugin::Process:
        add_process_plugin(bridge_, host_);
        break;
      case Plugin::Updater:
        add_updater_plugin(bridge_, host_, *options.tasks, [this]() -> const AppContext& { return context_; });
        break;
    }
  }
  void set_setup(SetupHook hook) override { setup_ = std::move(hook); }
  void set_invoke_handler(InvokeHandler handler) override { bridge_.set_invoke_handler(std::move(handler)); }
  Host& host() override { return host_; }
  int stop_signal() const override { return stop_signal_; }
  std::optional<ProgramEnd> requested_end() const override { return host_.requested_end(); }
  void exec_again() override { host_.exec_again(); }

  std::expected<void, std::string> run(AppContext context) override {
    choose_paint_mode();  // before GTK's threads and the first web process start
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string(texts::kNoDisplay));
    context_ = std::move(context);
    // One process per user session: a second start hands its command line
    // (its deep links) to the running one over D-Bus and ends.
    GtkApplication* app = gtk_application_new(context_.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    app_ = app;
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), this);
    const int status = g_application_run(G_APPLICATION(app), argc_, argv_);
    // Nothing runs on the UI thread any more: a thread that waits for it
    // must learn so now, not wait out the shutdown's bound.
    ui_.close();
    // The windows are gone: WebKit's processes have nothing more to do, and
    // none may outlive the program.
    if (started_) end_web_processes();
    if (status != 0 && !started_) {
      return std::unexpected("the application ended with status " + std::to_string(status) + " before it started");
    }
    return {};
  }

  // App
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return framework_app_data_dir(); }
  void on_open_urls(std::function<void(std::string_view)> handler) override { open_urls_ = std::move(handler); }
  std::expected<std::vector<std::string>, std::string> start_urls() override { return options_.deep_links; }

 private:
  static int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (!app->started_) {
      app->start();
      return 0;
    }
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    g_strfreev(argv);
    app->forwarded(parse_launch_options(args, std::nullopt));
    return 0;
  }

  // A later start of the program: its deep links go to the handler; a start
  // without any brings the main window to the front.
  void forwarded(const LaunchOptions& options) {
    if (options.deep_links.empty()) {
      (void)host_.show_window(kMainWindowLabel);
      return;
    }
    if (!open_urls_) return;
    Json urls = Json::array();
    for (const auto& u : options.deep_links) urls.push_back(u);
    open_urls_(urls.dump());
  }

  void start() {
    started_ = true;
    if (auto pid = register_deep_link_handler(host_.executable())) {
      // The main loop reaps it; the callback has nothing more to do.
      g_child_watch_add(*pid, [](GPid, gint, gpointer) {}, nullptr);
    }

    const auto data_home = framework_app_data_dir().value_or(fallback_app_data_dir());
    web_context_ = create_web_context(data_home / kWebviewDataDir, options_.automation);
    if (options_.automation) {
      g_signal_connect(web_context_, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    icon_ = make_icon(context_.icon_rgba_16x16);
    if (icon_ != nullptr) gtk_window_set_default_icon(icon_);
    host_.start(app_, web_context_, &bridge_, options_.automation, icon_);
    attach_webview_downloads(web_context_, host_);

    const WindowConfig& w = context_.main_window;
    host_.create_window({w.label, w.title, page_url(w.url), w.width, w.height, w.min_width, w.min_height});
    if (setup_) setup_(*this);
  }

  // SIGTERM, SIGINT and SIGHUP close the windows, as the user closing the
  // last one does, so the program shuts down as it does then. The UI thread
  // takes them through GLib's signal source (its main loop handles the EINTR
  // a signal brings); every worker thread starts with them blocked
  // (util/stop_signals.h). They stay unblocked in this thread, whatever the
  // mask the program was started with, since the processes it starts
  // (WebKit's, the desktop's URL handlers) inherit its mask. A signal that
  // comes before the main loop runs waits in its source until it does. One
  // ignored when the program started (nohup) stays ignored.
  void watch_stop_signals() {
    const sigset_t taken = stop_signals_to_take();
    unblock_stop_signals();
    for (size_t i = 0; i < stop_watches_.size(); ++i) {
      const int sig = kStopSignals[i];
      if (!sigismember(&taken, sig)) continue;
      stop_watches_[i] = {this, sig};
      // The sources stay for the process's life: a second signal during the
      // shutdown must not end the program before its clean-up is done.
      g_unix_signal_add(sig, on_stop_signal, &stop_watches_[i]);
    }
  }

  static gboolean on_stop_signal(gpointer data) {
    const auto* watch = static_cast<const StopWatch*>(data);
    watch->app->stop(watch->sig);
    return G_SOURCE_CONTINUE;
  }

  void stop(int sig) {
    if (stop_signal_ == 0) {
      stop_signal_ = sig;
      const char* name = sigabbrev_np(sig);
      desktop_log(texts::kLogStopSignal + (name != nullptr ? std::string("SIG") + name : std::to_string(sig)));
    }
    if (app_ == nullptr) return;
    GtkHost::quit(app_);
  }

  // The arguments after the program's name.
  static std::vector<std::string> arguments(int argc, char** argv) {
    if (argc <= 1) return {};
    return {argv + 1, argv + argc};
  }

  static GdkPixbuf* make_icon(const std::vector<uint8_t>& rgba) {
    constexpr int kSize = 16;
    if (rgba.size() != static_cast<size_t>(kSize * kSize * 4)) return nullptr;
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, kSize, kSize, kSize * 4);
    g_bytes_unref(bytes);
    return pixbuf;
  }

  // WebDriver asked for a session: it drives the main window first, then
  // windows of its own.
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, app->context_.product_name.c_str());
    const Semver& v = app->context_.package.version;
    webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                        static_cast<guint64>(v.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), self);
  }

  static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* app = static_cast<GtkApp*>(self);
    if (!app->handed_main_view_) {
      app->handed_main_view_ = true;
      if (WebWindow* main = app->host_.find_window(kMainWindowLabel)) return main->view;
    }
    const WindowConfig& w = app->context_.main_window;
    const std::string label = kAutomationWindowPrefix + std::to_string(++app->automation_windows_);
    WebWindow* window = app->host_.create_window({label, w.title, "about:blank", w.width, w.height});
    return window != nullptr ? window->view : nullptr;
  }

  struct StopWatch {
    GtkApp* app = nullptr;
    int sig = 0;
  };

  int argc_;
  char** argv_;
  LaunchOptions options_;
  UiQueue ui_;
  GtkHost host_;
  Bridge bridge_;
  SetupHook setup_;
  std::function<void(std::string_view)> open_urls_;
  AppContext context_;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
  bool started_ = false;
  bool handed_main_view_ = false;
  int automation_windows_ = 0;
  std::array<StopWatch, std::size(kStopSignals)> stop_watches_;
  int stop_signal_ = 0;  // the first stop signal that came; UI thread
};

}  // namespace

std::unique_ptr<AppBuilder> make_gtk_app_builder(int argc, char** argv) { return std::make_unique<GtkApp>(argc, argv); }

}  // namespace orvane::platform
