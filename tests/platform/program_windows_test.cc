// Every kind of window the program makes, made the way the program makes it
// (through the GTK host, under the test's X server), has the program's own
// alert, confirm and prompt dialogs. The real-window tests cannot see this:
// the windows WebDriver drives hand their dialogs back to WebKit on purpose.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "manifest/app_config.h"
#include "platform/bridge.h"
#include "platform/gtk_host.h"
#include "platform/script_dialogs.h"
#include "platform/ui_queue.h"
#include "platform/web_context.h"

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

// Runs the main loop until `view` has loaded its page, for at most 30 s: the
// window is then fully there, its web process included, and closes cleanly.
bool wait_loaded(WebKitWebView* view) {
  const gint64 limit = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
  while (webkit_web_view_is_loading(view)) {
    if (g_get_monotonic_time() > limit) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// The host, bridge and web context as the program sets them up at its start.
struct Program {
  Program(GtkApplication* app, const fs::path& data_dir, bool automation)
      : host(ui, {"orvane-dev"}), bridge(host), context(create_web_context(data_dir, automation)) {
    host.start(app, context, &bridge, automation, nullptr);
  }
  ~Program() {
    for (const auto& label : {std::string(kMainWindowLabel), std::string("remote"), std::string("automation-1")}) {
      (void)host.close_window(label);
    }
    g_object_unref(context);
  }

  UiQueue ui;
  GtkHost host;
  Bridge bridge;
  WebKitWebContext* context;
};

class ProgramWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display"; }

  void SetUp() override {
    char tmpl[] = "/tmp/orvane-program-windows.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Windows join an application only once it is registered; not unique, so
    // it claims no name on the session bus.
    app_ = gtk_application_new("com.kelvasori.orvanedev.windowtest", G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    ASSERT_TRUE(g_application_register(G_APPLICATION(app_), nullptr, &error)) << (error ? error->message : "");
  }

  void TearDown() override {
    if (app_ != nullptr) g_object_unref(app_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  GtkApplication* app_ = nullptr;
};

// A window a command opens (a remote service's page): from a thread of the
// program's work, through the Host interface.
WebWindow* open_from_work_thread(GtkHost& host, const WindowOptions& options) {
  std::atomic<bool> done = false;
  bool opened = false;
  std::thread caller([&] {
    opened = host.open_window(options).has_value();
    done = true;
    g_main_context_wakeup(nullptr);
  });
  // The call needs only the main loop to go on.
  while (!done) g_main_context_iteration(nullptr, TRUE);
  caller.join();
  return opened ? host.find_window(options.label) : nullptr;
}

TEST_F(ProgramWindows, EveryKindOfWindowHasTheProgramsScriptDialogs) {
  Program program(app_, dir_ / "webview", false);
  Program driven(app_, dir_ / "automation", true);
  struct Case {
    const char* kind;
    WebWindow* window;
    bool automation;
  };
  const Case cases[] = {
      // As the program's start makes it.
      {"main window",
       program.host.create_window({kMainWindowLabel, "Orvane Dev", "about:blank", 1280, 800, 960, 640}), false},
      {"window opened by a command", open_from_work_thread(program.host, {"remote", "about:blank", "service"}), false},
      // As a WebDriver session asks for one beside the main window.
      {"window WebDriver asks for", driven.host.create_window({"automation-1", "Orvane Dev", "about:blank", 1280, 800}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    ASSERT_NE(c.window, nullptr);
    EXPECT_TRUE(has_script_dialogs(c.window->view));
    EXPECT_EQ(webkit_web_view_is_controlled_by_automation(c.window->view) != FALSE, c.automation);
  }
  for (const auto& c : cases) EXPECT_TRUE(wait_loaded(c.window->view)) << c.kind;

  // The check reads the program's handler, not just any webview's state.
  GtkWidget* bare = webkit_web_view_new();
  g_object_ref_sink(bare);
  EXPECT_FALSE(has_script_dialogs(WEBKIT_WEB_VIEW(bare)));
  g_object_unref(bare);
}

}  // namespace
}  // namespace orvane::platform
