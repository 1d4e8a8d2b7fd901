#pragma once
// Start-up of the desktop program.
//
// `run` writes the first log line, builds the application on the desktop
// framework (the GTK application of src/platform), builds the application
// context on a thread with an 8 MiB stack and runs the window event loop.
// `setup_app` is the framework's setup hook. Both are written against the two
// small interfaces below, so the tests can stand a fake framework under them.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/host.h"
#include "core/task_pool.h"
#include "core/thread_registry.h"
#include "manifest/app_config.h"

namespace orvane {

namespace run_texts {
inline constexpr char kAppStarting[] = "app starting";
inline constexpr char kSetupAppData[] = "setup app_data=";
inline constexpr char kSetupFallback[] = "setup app_data unavailable, using fallback ";
inline constexpr char kSetupMissingMainWindow[] = "setup missing main window";
inline constexpr char kColdStartUrls[] = "deep-link cold_start urls=";
inline constexpr char kOpenUrlUrls[] = "deep-link on_open_url urls=";
inline constexpr char kDeepLinkEvent[] = "orvane-dev-deep-link";
inline constexpr char kMainWindow[] = "main";
inline constexpr char kThreadFailed[] = "unable to create thread with 8MiB stack";
inline constexpr char kContextPanicked[] = "generated application context panicked during creation";
inline constexpr char kRunFailed[] = "error while running Orvane Dev desktop";
inline constexpr char kRestartFailed[] = "restart failed: the program could not be run again";
}  // namespace run_texts

inline constexpr size_t kContextThreadStackBytes = 8 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kRaiseMainWindowDelay{600};
inline constexpr std::chrono::milliseconds kDeepLinkColdStartDelay{800};
// Exit status of a process that ends on a start-up failure.
inline constexpr int kFatalExitStatus = 101;
// Exit status of a program whose restart could not run it again.
inline constexpr int kRestartFailedStatus = 1;

// The framework plugins, in the order `run` adds them.
enum class Plugin { DeepLink, Dialog, Opener, Process, Updater };
struct PluginOptions {
  // Opener: put the link click handler into every page of every window.
  bool open_links_on_click = false;
  // Updater: the pool its blocking calls run on (the program's task pool).
  TaskPool* tasks = nullptr;
};

// The application as the setup hook sees it. Called on the UI thread.
class App {
 public:
  virtual ~App() = default;
  // The application handle: usable from any thread for as long as the process lives.
  virtual Host& host() = 0;
  // The framework's own app data directory (per-user data folder + identifier).
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() = 0;
  // Deep links opened while the program runs: `handler` receives the
  // notification as JSON text (an array of URL texts), on the UI thread.
  virtual void on_open_urls(std::function<void(std::string_view notification)> handler) = 0;
  // The deep links the process was started with.
  virtual std::expected<std::vector<std::string>, std::string> start_urls() = 0;
};

// How a page asked the program to end (the process plugin's exit or
// restart), once the event loop has ended that way.
struct ProgramEnd {
  bool restart = false;  // run the program again, in this process
  int code = 0;          // the exit status, when not a restart
};

using SetupHook = std::function<void(App&)>;
// Takes a call over (true) or declines it as unknown (false).
using InvokeHandler = std::function<bool(Call)>;
using ContextFactory = std::function<AppContext()>;

// The desktop framework as `run` drives it. Used on the main thread only.
class AppBuilder {
 public:
  virtual ~AppBuilder() = default;
  virtual void add_plugin(Plugin plugin, PluginOptions options) = 0;
  virtual void set_setup(SetupHook hook) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // The host the command bodies will talk to; lives as long as the process.
  virtual Host& host() = 0;
  // Builds the application from `context` (its windows included), calls the
  // setup hook once they exist and runs the event loop until it ends. Fails,
  // with the framework's error text, when the application cannot be built.
  virtual std::expected<void, std::string> run(AppContext context) = 0;
  // The stop signal (SIGTERM, SIGINT, SIGHUP) that ended the event loop as
  // closing the windows does; 0 when none did. After `run` has returned.
  virtual int stop_signal() const { return 0; }
  // How a page asked the program to end, if that ended the event loop.
  // After `run` has returned.
  virtual std::optional<ProgramEnd> requested_end() const { return std::nullopt; }
  // Runs the program again in this process with its command line (a
  // restart); returns only when that failed.
  virtual void exec_again() {}
};

// The context-creation thread's body: the application context with the
// compiled-in front end.
AppContext build_app_context_entry();

// Runs the program on `builder`. Returns the status the process is to exit
// with (0, or the code a page's exit asked for) when the event loop has ended
// and the program's threads are stopped and joined (a thread that does not
// end within the bound ends the process with that status instead). When a
// stop signal ended the event loop, the process ends by that signal once the
// threads are joined or the bound has passed, as a caller that sent it
// expects; a page's restart runs the program again at that point (status
// kRestartFailedStatus when it cannot). Ends the process with status 101
// when the context thread cannot start, when `make_context` throws, or when
// the builder fails to run.
int run(AppBuilder& builder, ContextFactory make_context = build_app_context_entry);

// The setup hook: fixes the app data directory, wires deep links, raises the
// main window now and 600 ms later and evaluates the diagnostics script. The
// delayed work runs on threads of `threads`.
void setup_app(App& app, ThreadRegistry& threads);

// Thread body: after 600 ms shows, unminimizes and focuses the window (unless
// stopped first).
void raise_main_window_later(Host& host, std::string label, std::stop_token stop);

// Deep links opened while the program runs (the notification is JSON text
// that must be an array of URL texts; anything else is dropped).
void handle_deep_link_open(Host& host, std::string_view notification);
// Thread body: after 800 ms emits the start-up deep links to the pages
// (unless stopped first).
void deep_link_cold_start(Host& host, std::vector<std::string> urls, std::stop_token stop);

// The list as log lines show it: ["a", "b"], each text redacted first.
std::string deep_link_debug_list(const std::vector<std::string>& urls);

// The script setup_app evaluates in the main window: reports page errors,
// unhandled rejections and a ready line through `write_desktop_log`.
extern const char kDiagnosticsScript[];

}  // namespace orvane
