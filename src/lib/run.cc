/*
 * Brings the desktop program up, runs it and decides how the process ends. run creates the
 * Program, gives the builder its plugins, setup hook and invoke handler, builds the context on a
 * separate thread and then blocks in the event loop. Page calls go from the invoke handler to the
 * Program's dispatcher, while setup_app wires deep links and starts delayed work on the Program's
 * thread registry. After the loop, shutdown has to come before any signal, restart or exit status
 * is acted on, because its result decides whether the Program may be destroyed.
 */
#include "lib/run.h"

#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <memory>
#include <thread>
#include <unistd.h>

#include "core/app_data_dir.h"
#include "core/desktop_log.h"
#include "launch/downloads_webview.h"
#include "lib/command_table.h"
#include "lib/program.h"
#include "util/debug_quote.h"
#include "util/json_repeated_keys.h"
#include "util/stop_signals.h"

namespace orvane {
namespace {

// std::exit does not unwind the stack, so a Program held by run is not destroyed on this path.
[[noreturn]] void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::exit(kFatalExitStatus);
}

// Lives on the stack of the thread that starts the job. The context thread writes it and the
// starter reads it only after pthread_join, so it needs no lock; if context is still empty then,
// failure holds the reason.
struct ContextJob {
  ContextFactory* make;
  std::optional<AppContext> context;
  std::string failure;
};

void* context_thread_body(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  // An exception that left a pthread start routine would terminate the process without our
  // message, so it is turned into text here and reported after the join.
  try {
    job->context.emplace((*job->make)());
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown exception";
  }
  return nullptr;
}

// The context is built on a thread of its own with a large stack and joined at
// once: building it may recurse deeply, and the main thread's stack size is
// not ours to choose.
AppContext build_context_on_large_stack(ContextFactory& make) {
  ContextJob job{&make, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  // pthread calls return their error code and do not set errno, so rc keeps the first failure for
  // strerror below.
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string(run_texts::kThreadFailed) + ": " + std::strerror(rc));
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!job.context) fatal(std::string(run_texts::kContextPanicked) + ": " + job.failure);
  return std::move(*job.context);
}

// A URL text as the deep-link facility accepts it: a scheme and a colon.
bool looks_like_url(std::string_view text) {
  // The first colon ends the scheme: "app:x" has it at index 3 and passes, ":x" fails on an empty
  // scheme and "1a:x" on its leading digit. Text after the colon is not checked.
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

Json url_list_json(const std::vector<std::string>& urls) {
  Json list = Json::array();
  for (const auto& u : urls) list.push_back(u);
  return list;
}

}  // namespace

std::string deep_link_debug_list(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(redact_url_for_log(urls[i]));
  }
  out += ']';
  return out;
}

void handle_deep_link_open(Host& host, std::string_view notification) {
  const auto parsed = parse_json_text(notification);
  if (!parsed || !parsed->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& item : *parsed) {
    // One item that is not a URL text drops the whole list, so nothing is logged or emitted for a
    // partly bad notification. An empty array passes and is emitted as an empty list.
    if (!item.is_string() || !looks_like_url(item.get_ref<const std::string&>())) return;
    urls.push_back(item.get<std::string>());
  }
  // Only the log line is redacted; the pages receive the URLs in full.
  desktop_log(run_texts::kOpenUrlUrls + deep_link_debug_list(urls));
  host.emit(run_texts::kDeepLinkEvent, url_list_json(urls));
}

void deep_link_cold_start(Host& host, std::vector<std::string> urls, std::stop_token stop) {
  if (!sleep_unless_stopped(stop, kDeepLinkColdStartDelay)) return;
  host.emit(run_texts::kDeepLinkEvent, url_list_json(urls));
}

void raise_main_window_later(Host& host, std::string label, std::stop_token stop) {
  if (!sleep_unless_stopped(stop, kRaiseMainWindowDelay)) return;
  (void)host.show_window(label);
}

void setup_app(App& app, ThreadRegistry& threads) {
  Host& host = app.host();

  if (auto dir = app.app_data_dir()) {
    fix_app_data_dir(*dir);
    desktop_log(run_texts::kSetupAppData + dir->string());
  } else {
    desktop_log(run_texts::kSetupFallback + fallback_app_data_dir().string() + ": " + dir.error());
  }

  app.on_open_urls([&host](std::string_view notification) { handle_deep_link_open(host, notification); });

  if (auto urls = app.start_urls(); urls && !urls->empty()) {
    desktop_log(run_texts::kColdStartUrls + deep_link_debug_list(*urls));
    // Without a thread the links are lost, which only a log line can tell.
    auto started = threads.spawn("deep-link cold start",
                                 [&host, urls = std::move(*urls)](std::stop_token stop) mutable {
                                   deep_link_cold_start(host, std::move(urls), stop);
                                 });
    if (!started) desktop_log(started.error());
  }

  // Without the main window there is nothing to raise or to run the script in. Deep links are
  // wired before this point, so the early return does not affect them.
  if (!host.has_window(run_texts::kMainWindow)) {
    desktop_log(run_texts::kSetupMissingMainWindow);
    return;
  }
  // show_window shows, unminimizes and focuses, in that order.
  (void)host.show_window(run_texts::kMainWindow);
  if (auto started = threads.spawn("raise main window",
                                   [&host](std::stop_token stop) {
                                     raise_main_window_later(host, run_texts::kMainWindow, stop);
                                   });
      !started) {
    desktop_log(started.error());
  }
  (void)host.eval_script(run_texts::kMainWindow, kDiagnosticsScript);
}

AppContext build_app_context_entry() { return build_app_context(embedded_asset_table()); }

int run(AppBuilder& builder, ContextFactory make_context) {
  desktop_log(run_texts::kAppStarting);

  // The program lives until the event loop has ended and its threads are
  // joined; one that does not end in time keeps it alive until the process
  // exits.
  auto program = std::make_unique<Program>(builder.host());
  builder.add_plugin(Plugin::DeepLink, {});
  builder.add_plugin(Plugin::Dialog, {});
  builder.add_plugin(Plugin::Opener, {.open_links_on_click = true});
  builder.add_plugin(Plugin::Process, {});
  builder.add_plugin(Plugin::Updater, {.tasks = &program->state().workers.tasks});

  // This hook and the handler below hold raw pointers into the heap-allocated Program, so neither
  // may be called once it is reset after the loop.
  builder.set_setup([threads = &program->state().workers.threads](App& app) { setup_app(app, *threads); });
  builder.set_invoke_handler([p = program.get()](Call call) { return p->dispatcher().dispatch_command(std::move(call)); });

  AppContext context = build_context_on_large_stack(make_context);

  if (auto ran = builder.run(std::move(context)); !ran) {
    fatal(std::string(run_texts::kRunFailed) + ": " + ran.error());
  }
  launch::webview_downloads_end_unfinished();
  const bool joined = program->shutdown();
  if (joined) program.reset();
  // Tested before the page's request, so a stop signal takes precedence over an exit or restart.
  if (const int sig = builder.stop_signal()) end_by_signal(sig);
  const auto requested = builder.requested_end();
  int status = requested ? requested->code : 0;
  if (requested && requested->restart) {
    // A successful exec discards unflushed stdio buffers, so they are written out first. Getting
    // past exec_again means that it failed.
    std::fflush(nullptr);
    builder.exec_again();
    desktop_log(std::string(run_texts::kRestartFailed) + ": " + std::strerror(errno));
    status = kRestartFailedStatus;
  }
  // release keeps the unique_ptr from destroying a Program that a thread may still use. _exit
  // skips static destructors for the same reason, and since it does not flush stdio either, that
  // is done by hand.
  if (!joined) {
    (void)program.release();
    std::fflush(nullptr);
    _exit(status);
  }
  return status;
}

// Without a usable bridge the helper returns silently, so the page keeps working. It also swallows
// the rejection of its own log call; otherwise a failed write would raise unhandledrejection,
// whose listener logs again and could repeat the failure endlessly.
const char kDiagnosticsScript[] = R"JS((function () {
  function orvaneDevDesktopLog(kind, message) {
    try {
      var bridge = window.__ORVANE__;
      if (!bridge || typeof bridge.invoke !== "function") return;
      var pending = bridge.invoke("write_desktop_log", { kind: kind, message: message });
      if (pending && typeof pending.catch === "function") pending.catch(function () {});
    } catch (_) {}
  }
  window.orvaneDevDesktopLog = orvaneDevDesktopLog;
  window.addEventListener("error", function (event) {
    var message = event && event.message ? String(event.message) : "";
    var file = event && event.filename ? String(event.filename) : "";
    var line = event && event.lineno ? String(event.lineno) : "";
    orvaneDevDesktopLog("error", message + " " + file + ":" + line);
  });
  window.addEventListener("unhandledrejection", function (event) {
    var reason = event ? event.reason : undefined;
    var text = "";
    if (reason) {
      if (reason.stack) text = String(reason.stack);
      else if (reason.message) text = String(reason.message);
      else text = String(reason);
    }
    orvaneDevDesktopLog("unhandledrejection", text);
  });
  window.requestAnimationFrame(function () {
    try { window.focus(); } catch (_) {}
  });
  orvaneDevDesktopLog("ready", String(window.location.href));
})();
)JS";

}  // namespace orvane
