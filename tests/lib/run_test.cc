/*
 * Runs the program's start-up and shut-down against fakes, with no real window system or event
 * loop. FakeApp feeds setup_app a data directory and start links, while RecordingHost notes the
 * window calls that come back, some of them from delayed threads. FakeBuilder takes the
 * framework's place under run: it keeps what run registers, calls a test's callback instead of an
 * event loop and then returns a chosen result. The tests share one desktop.log, so those that
 * check its content remove it first and read it back through log_messages.
 */
#include "lib/run.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/app_data_dir.h"
#include "core/desktop_log.h"
#include "lib/headless_host.h"
#include "support/temp_home.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One HOME for the whole binary: set-up fixes the app data directory once per
// process, so every test logs to the same desktop.log and reads only the
// lines written since it started.
testing::TempHome* g_home = nullptr;

// Creates the home in SetUp rather than in a static initializer, so g_home is null until
// googletest starts running tests and null again after them.
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { g_home = new testing::TempHome(); }
  void TearDown() override {
    delete g_home;
    g_home = nullptr;
  }
};
// The initializer registers the environment before main runs the tests. Googletest takes ownership
// of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kHome = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

// Reads the whole log again on each call and strips the timestamps: "T app starting" gives "app
// starting". A line without a blank is kept whole, because npos + 1 wraps to 0. A log that does
// not exist gives an empty list.
std::vector<std::string> log_messages() {
  std::ifstream in(desktop_log_path());
  std::vector<std::string> out;
  std::string line;
  // "<timestamp> <message>": the timestamp has no blank.
  while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

// A headless host that also records the window calls set-up makes.
class RecordingHost : public HeadlessHost {
 public:
  // Recorded before the base class acts, so an attempt counts even if the headless host answers
  // with an error.
  std::expected<void, DesktopError> show_window(std::string_view label) override {
    record("show " + std::string(label));
    return HeadlessHost::show_window(label);
  }
  // The script text is reduced to one word, which keeps the expected lists short while still
  // telling the diagnostics script from any other.
  std::expected<void, DesktopError> eval_script(std::string_view label, std::string_view script) override {
    record("eval " + std::string(label) + (script == kDiagnosticsScript ? " diagnostics" : " other"));
    return HeadlessHost::eval_script(label, script);
  }
  // Returns a copy made under the lock, since a delayed thread may append while the test compares.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Waits until `n` calls were recorded; false after `limit`.
  bool wait_for_calls(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate is tested before waiting, so calls made earlier count too. Asking for one call
    // more than expected turns this into a check that nothing happens within the limit.
    return cv_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

 private:
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// The public fields are the test's inputs and must be set before setup_app is called. The defaults
// describe a plain start: a usable data directory and no links.
class FakeApp : public App {
 public:
  RecordingHost host_;
  // After the host: its delayed threads are joined before the host goes.
  ThreadRegistry threads;
  // Reads g_home on construction, so a FakeApp can only be built while the tests run, not as a
  // global.
  std::expected<std::filesystem::path, std::string> data_dir = g_home->app_data();
  std::expected<std::vector<std::string>, std::string> urls = std::vector<std::string>{};
  std::function<void(std::string_view)> open_handler;

  Host& host() override { return host_; }
  std::expected<std::filesystem::path, std::string> app_data_dir() override { return data_dir; }
  void on_open_urls(std::function<void(std::string_view)> handler) override { open_handler = std::move(handler); }
  std::expected<std::vector<std::string>, std::string> start_urls() override { return urls; }
};

class SetupApp : public ::testing::Test {
 protected:
  // Removing a file that is not there is no error, so this also works for the first test.
  void SetUp() override { std::filesystem::remove(desktop_log_path()); }
};

TEST_F(SetupApp, FixesTheDataDirRaisesTheMainWindowAndRunsTheDiagnostics) {
  FakeApp app;
  ASSERT_TRUE(app.host_.open_window({.label = "main", .url = "orvane://localhost/index.html", .title = "Orvane Dev"}));
  // Taken before the set-up: the delay runs from the moment its thread starts.
  const auto start = Clock::now();
  setup_app(app, app.threads);

  EXPECT_EQ(app_data_dir(), g_home->app_data());
  EXPECT_EQ(log_messages(), std::vector<std::string>{"setup app_data=" + g_home->app_data().string()});
  // Checked at once: the first raise and the script must have happened before setup_app returned,
  // and the delayed raise is not due yet.
  EXPECT_EQ(app.host_.calls(), (std::vector<std::string>{"show main", "eval main diagnostics"}));
  EXPECT_TRUE(app.open_handler) << "the deep-link handler is registered";

  // The second raise comes from its own thread, not before 600 ms.
  ASSERT_TRUE(app.host_.wait_for_calls(3, 5s));
  // The start was taken before the thread existed, so a slow machine can only lengthen the
  // measured time and cannot make this bound fail.
  EXPECT_GE(Clock::now() - start, 600ms);
  EXPECT_EQ(app.host_.calls().back(), "show main");
  EXPECT_TRUE(app.host_.events().empty()) << "no deep links, no event";
}

TEST_F(SetupApp, WithoutMainWindowOnlyLogsIt) {
  FakeApp app;
  // A window is open, but under another label, so the test shows that set-up looks for "main" and
  // does not settle for whichever window exists.
  ASSERT_TRUE(app.host_.open_window({.label = "remote-x", .url = "http://127.0.0.1:1/", .title = "r"}));
  setup_app(app, app.threads);
  EXPECT_EQ(log_messages(), (std::vector<std::string>{"setup app_data=" + g_home->app_data().string(),
                                                      "setup missing main window"}));
  // 900 ms outlasts the 600 ms delay of the second raise, so a raise that was scheduled anyway
  // would be caught here.
  EXPECT_FALSE(app.host_.wait_for_calls(1, 900ms)) << "no raise, no script";
}

TEST_F(SetupApp, UnavailableDataDirLogsTheFallbackAndTheError) {
  FakeApp app;
  app.data_dir = std::unexpected(std::string("no per-user data folder"));
  setup_app(app, app.threads);
  ASSERT_FALSE(log_messages().empty());
  // Only the first line is compared, because no main window was opened and set-up logs that as
  // well.
  EXPECT_EQ(log_messages().front(), "setup app_data unavailable, using fallback " + fallback_app_data_dir().string() +
                                        ": no per-user data folder");
}

TEST_F(SetupApp, ColdStartLinksAreLoggedRedactedAndEmittedWholeAfter800ms) {
  FakeApp app;
  ASSERT_TRUE(app.host_.open_window({.label = "main", .url = "orvane://localhost/index.html", .title = "Orvane Dev"}));
  const std::string url = "orvane-dev://auth/callback?ticket=abc&state=s1";
  app.urls = std::vector<std::string>{url};
  std::promise<HeadlessHost::Event> emitted;
  // Installed before set-up starts the delayed thread, which will call it. A promise takes one
  // value, so the callback counts on a single event.
  app.host_.on_event = [&](const HeadlessHost::Event& e) { emitted.set_value(e); };

  const auto start = Clock::now();
  setup_app(app, app.threads);
  // Read straight after set-up: the link is logged during the call, although its event follows
  // later.
  const auto lines = log_messages();
  ASSERT_EQ(lines.size(), 2u);
  // Only the ticket's value is replaced, by "<redacted>" in percent-encoding; state=s1 stays
  // readable. The event checked below carries the original ticket=abc, which the page needs.
  EXPECT_EQ(lines[1], R"(deep-link cold_start urls=["orvane-dev://auth/callback?ticket=%3Credacted%3E&state=s1"])");

  auto future = emitted.get_future();
  ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
  // The bound leaves 20 ms of slack below the nominal 800 ms.
  EXPECT_GE(Clock::now() - start, 780ms);
  const auto event = future.get();
  EXPECT_EQ(event.name, "orvane-dev-deep-link");
  EXPECT_EQ(event.payload, Json::array({url}));
}

TEST_F(SetupApp, NoColdStartLinksNoLineNoEvent) {
  struct Case {
    const char* name;
    std::expected<std::vector<std::string>, std::string> urls;
  };
  // A failure to read the start links must look the same as having none: no log line and no event.
  const Case kCases[] = {{"empty", std::vector<std::string>{}}, {"error", std::unexpected(std::string("boom"))}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The fixture clears the log once per test, not once per case, so each round does it again.
    std::filesystem::remove(desktop_log_path());
    FakeApp app;
    app.urls = c.urls;
    setup_app(app, app.threads);
    // Waits past the 800 ms after which links would be emitted; an earlier look could miss a late
    // event.
    std::this_thread::sleep_for(1s);
    // Set-up writes other lines here, so the check searches for the text instead of expecting an
    // empty log.
    for (const auto& line : log_messages()) EXPECT_EQ(line.find("deep-link"), std::string::npos) << line;
    EXPECT_TRUE(app.host_.events().empty());
  }
}

// A notification is taken whole or not at all: one element that is no URL, such as the 5 after a
// good link, drops the good link too. Blanks around the JSON are accepted, but other text after it
// is not.
TEST(DeepLinkOpen, LogsAndEmitsOnlyListsOfUrls) {
  struct Case {
    const char* notification;
    const char* line;  // nullptr: dropped without a trace
    Json payload;
  };
  const Case kCases[] = {
      {R"(["orvane-dev://a?ticket=t1","orvane-dev://b"])",
       R"(deep-link on_open_url urls=["orvane-dev://a?ticket=%3Credacted%3E", "orvane-dev://b"])",
       Json::array({"orvane-dev://a?ticket=t1", "orvane-dev://b"})},
      {" [\"orvane-dev://c\"]\n ", R"(deep-link on_open_url urls=["orvane-dev://c"])", Json::array({"orvane-dev://c"})},
      {R"(["orvane-dev://a"] x)", nullptr, nullptr},
      {R"({"url":"orvane-dev://a"})", nullptr, nullptr},
      {R"(["orvane-dev://a", 5])", nullptr, nullptr},
      {R"(["not a url"])", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.notification);
    std::filesystem::remove(desktop_log_path());
    HeadlessHost host;
    handle_deep_link_open(host, c.notification);
    if (c.line == nullptr) {
      EXPECT_TRUE(log_messages().empty());
      EXPECT_TRUE(host.events().empty());
      continue;
    }
    EXPECT_EQ(log_messages(), std::vector<std::string>{c.line});
    // No wait is needed, since the event is emitted before handle_deep_link_open returns.
    ASSERT_EQ(host.events().size(), 1u);
    EXPECT_EQ(host.events()[0].name, "orvane-dev-deep-link");
    EXPECT_EQ(host.events()[0].payload, c.payload);
  }
}

TEST(DeepLinkDebugList, QuotesAndEscapesEachText) {
  EXPECT_EQ(deep_link_debug_list({}), "[]");
  EXPECT_EQ(deep_link_debug_list({"a\"b\\c", "x\ny\t\x01"}), R"(["a\"b\\c", "x\ny\t\u{1}"])");
}

// A framework that records what run asks of it.
class FakeBuilder : public AppBuilder {
 public:
  HeadlessHost host_;
  std::vector<std::pair<Plugin, bool>> plugins;
  SetupHook setup;
  InvokeHandler invoke;
  std::optional<AppContext> context;
  // Default-constructed, this means success; a test stores an error to make the event loop fail.
  std::expected<void, std::string> result;
  // Runs while the "event loop" runs, as pages would call.
  std::function<void(FakeBuilder&)> while_running;
  // Empty means that no page asked for an end, as when the last window is closed.
  std::optional<ProgramEnd> end;
  int exec_attempts = 0;

  void add_plugin(Plugin plugin, PluginOptions options) override {
    plugins.emplace_back(plugin, options.open_links_on_click);
  }
  void set_setup(SetupHook hook) override { setup = std::move(hook); }
  void set_invoke_handler(InvokeHandler handler) override { invoke = std::move(handler); }
  Host& host() override { return host_; }
  // Stores the context before the callback, so the callback may read it, and runs the callback on
  // the calling thread.
  std::expected<void, std::string> run(AppContext c) override {
    context = std::move(c);
    if (while_running) while_running(*this);
    return result;
  }
  std::optional<ProgramEnd> requested_end() const override { return end; }
  // Coming back at all means failure, as with a real exec; errno carries the reason that run can
  // report.
  void exec_again() override {
    ++exec_attempts;
    errno = ENOENT;
  }
};

AppContext named_context(std::string name) {
  AppContext c;
  c.product_name = std::move(name);
  return c;
}

TEST(Run, BuildsTheApplicationInOrder) {
  std::filesystem::remove(desktop_log_path());
  FakeBuilder builder;
  size_t stack_bytes = 0;
  // Starts as true, like unknown_taken below, so the later checks also fail if the callback that
  // should clear it did not run.
  bool on_main_thread = true;
  const auto main_thread = std::this_thread::get_id();
  // The invoke handler is the dispatcher: while the loop runs, known names
  // are taken over and answered, unknown ones declined.
  std::optional<Reply> known_reply;
  bool unknown_taken = true;
  builder.while_running = [&](FakeBuilder& b) {
    ASSERT_TRUE(b.invoke);
    std::promise<Reply> answer;
    Call known;
    known.name = "desktop_log_file";
    known.respond = [&](Reply r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(b.invoke(std::move(known)));
    // Blocks until respond is called, so the dispatcher may answer from another thread.
    known_reply = answer.get_future().get();
    Call unknown;
    unknown.name = "no_such_command";
    unknown.respond = [](Reply) { ADD_FAILURE() << "an unknown command must not be answered by the dispatcher"; };
    unknown_taken = b.invoke(std::move(unknown));
  };
  // The context is built by a callback, which here measures the thread it runs on: its real stack
  // size and whether it is the test's own thread.
  run(builder, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack_bytes);
    pthread_attr_destroy(&attr);
    on_main_thread = std::this_thread::get_id() == main_thread;
    return named_context("built on its thread");
  });

  EXPECT_EQ(log_messages().front(), "app starting");
  // The comparison covers the order of registration as well as the options; Opener alone has links
  // opened on click.
  const std::vector<std::pair<Plugin, bool>> kPlugins = {{Plugin::DeepLink, false},
                                                         {Plugin::Dialog, false},
                                                         {Plugin::Opener, true},
                                                         {Plugin::Process, false},
                                                         {Plugin::Updater, false}};
  EXPECT_EQ(builder.plugins, kPlugins);
  EXPECT_FALSE(on_main_thread);
  // At least, not exactly, as the system may give a thread more stack than was asked for.
  EXPECT_GE(stack_bytes, kContextThreadStackBytes);
  ASSERT_TRUE(builder.context);
  EXPECT_EQ(builder.context->product_name, "built on its thread");
  EXPECT_TRUE(builder.setup);

  ASSERT_TRUE(known_reply);
  // Two layers are checked before the value is read: that a reply arrived, and that it is a
  // success and not an error.
  ASSERT_TRUE(*known_reply);
  EXPECT_EQ(**known_reply, Json(desktop_log_path().string()));
  EXPECT_FALSE(unknown_taken);
}

// A page's exit and restart end the event loop; run then shuts the program
// down as after the last window closed and hands back the status asked for,
// or runs the program again (here it cannot, which the log says).
TEST(Run, EndsWithTheStatusThePageAskedForOrRunsAgain) {
  struct Case {
    std::optional<ProgramEnd> end;
    int status;
    int exec_attempts;
  };
  // For restart, exec_again returns, so run falls through to kRestartFailedStatus after one
  // attempt. The other rows must not attempt it, and an exit code of 0 gives the same status as a
  // closed window.
  const Case kCases[] = {
      {std::nullopt, 0, 0},
      {ProgramEnd{.restart = false, .code = 3}, 3, 0},
      {ProgramEnd{.restart = false, .code = 0}, 0, 0},
      {ProgramEnd{.restart = true, .code = 0}, kRestartFailedStatus, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.end ? (c.end->restart ? "restart" : "exit " + std::to_string(c.end->code)) : "closed");
    std::filesystem::remove(desktop_log_path());
    FakeBuilder builder;
    builder.end = c.end;
    EXPECT_EQ(run(builder, [] { return named_context("x"); }), c.status);
    EXPECT_EQ(builder.exec_attempts, c.exec_attempts);
    const auto lines = log_messages();
    // Matches the start of the line only, leaving room for the reason after it.
    const bool logged = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with(run_texts::kRestartFailed);
    });
    EXPECT_EQ(logged, c.exec_attempts > 0);
  }
}

TEST(RunDeathTest, StartUpFailuresEndTheProcessWith101) {
  // Runs each death test in a freshly started process instead of a bare fork, which matters
  // because run starts a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exception is thrown on the context thread, yet must end the whole process with 101 and its
  // text on stderr.
  EXPECT_EXIT(
      {
        FakeBuilder builder;
        run(builder, []() -> AppContext { throw std::runtime_error("bad pattern"); });
      },
      ::testing::ExitedWithCode(101), "generated application context panicked during creation: bad pattern");
  // Here the context is built without trouble and the error comes from the event loop's result.
  EXPECT_EXIT(
      {
        FakeBuilder builder;
        builder.result = std::unexpected(std::string("no display"));
        run(builder, [] { return named_context("x"); });
      },
      ::testing::ExitedWithCode(101), "error while running Orvane Dev desktop: no display");
}

}  // namespace
}  // namespace orvane
