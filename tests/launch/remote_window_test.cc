// Remote windows and navigation through the program's own command table and
// dispatcher, on the headless host: what a page sends, what windows result,
// what desktop.log and the desktop-log event say.
#include "launch/remote_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/desktop_log.h"
#include "core/settings.h"
#include "launch/remote_window_texts.h"
#include "lib/command_table.h"
#include "lib/dispatcher.h"
#include "lib/headless_host.h"
#include "manifest/acl_data.h"
#include "manifest/permissions.h"
#include "support/temp_home.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;

// The headless host with window operations that can be made to fail, and a
// look-up that can be slowed to widen the gap between look-up and creation.
class FaultyHost : public HeadlessHost {
 public:
  // Each switch makes its operation return an error before the base class is called, so the host's
  // windows stay as they were. They are atomic because commands can run on other threads than the
  // one that sets them.
  std::atomic<bool> fail_navigate{false}, fail_focus{false}, fail_open{false}, fail_close{false},
      fail_external{false};
  std::atomic<bool> slow_lookup{false};
  // Counts successful opens only, including windows that a test opens directly on the host.
  // Expected values must therefore include a "main" window the test made itself.
  std::atomic<int> opens{0};

  bool has_window(std::string_view label) override {
    // The answer is taken before the sleep, so it can be out of date when the caller acts on it.
    // That is the gap a second open of the same label could slip into.
    const bool found = HeadlessHost::has_window(label);
    if (slow_lookup) std::this_thread::sleep_for(5ms);
    return found;
  }
  std::expected<void, DesktopError> open_window(const WindowOptions& options) override {
    // The error text is what the commands later report, with or without a prefix of their own, so
    // the tests can tell which operation failed.
    if (fail_open) return std::unexpected(DesktopError::framework("no display for new windows"));
    auto opened = HeadlessHost::open_window(options);
    if (opened) ++opens;
    return opened;
  }
  std::expected<void, DesktopError> navigate_window(std::string_view label, std::string_view url) override {
    if (fail_navigate) return std::unexpected(DesktopError::framework("webview gone"));
    return HeadlessHost::navigate_window(label, url);
  }
  std::expected<void, DesktopError> focus_window(std::string_view label) override {
    if (fail_focus) return std::unexpected(DesktopError::framework("focus refused"));
    return HeadlessHost::focus_window(label);
  }
  std::expected<void, DesktopError> close_window(std::string_view label) override {
    if (fail_close) return std::unexpected(DesktopError::framework("close refused"));
    return HeadlessHost::close_window(label);
  }
  std::expected<void, DesktopError> open_external(std::string_view url) override {
    if (fail_external) return std::unexpected(DesktopError::framework("No application is registered as handling this file"));
    return HeadlessHost::open_external(url);
  }

  // Returns the payloads in the order they were emitted. Tests compare the whole list, so an extra
  // line fails them just as a missing one does.
  std::vector<std::string> log_events() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == "desktop-log") out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
};

// The program's command table and dispatcher on a FaultyHost, in a
// throw-away HOME (desktop.log lands there).
class Rig {
 public:
  // Members are built in the order they are declared, not in the order written here: the temporary
  // home first, so that HOME is already replaced, then the host, the state and the table, and last
  // the dispatcher, which is given those three. Destruction runs the other way round, so the
  // dispatcher goes first. Keep that order when adding members.
  Rig() : table_(build_command_table()), dispatcher_(table_, host, state_) {}

  // Sends one command the way a page would and blocks until its reply arrives, which lets tests
  // treat a command as a plain function call. By default the call comes from the "main" window's
  // own webview.
  Reply call(const std::string& name, const Json& args, const std::string& window = "main",
             bool window_webview = true) {
    std::promise<Reply> answer;
    auto future = answer.get_future();
    Call c;
    c.name = name;
    c.payload = args;
    c.window_label = window;
    c.from_window_webview = window_webview;
    // The promise is captured by reference, which holds because this function doesn't return
    // before the reply is in. The reply must come exactly once: without it the wait below never
    // ends, and a second one would make set_value throw.
    c.respond = [&answer](Reply r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher_.dispatch_command(std::move(c))) << name;
    return future.get();
  }
  // "ok" for a null result, else the error text.
  std::string outcome(const std::string& name, const Json& args, const std::string& window = "main") {
    // An error reply gives its bare text, so a case table can hold "ok" and error messages in one
    // column. A non-null result is dumped as JSON and so can't be mistaken for "ok".
    Reply r = call(name, args, window);
    if (!r) return r.error();
    return r->is_null() ? "ok" : r->dump();
  }
  // The command takes its request under the key "req", and this wraps it. Tests of malformed
  // arguments call outcome() instead, where they control the outer object as well.
  std::string open(const Json& req) { return outcome("open_remote_window", Json{{"req", req}}); }

  std::string log() const {
    // The file is read afresh on each call, so lines written since the last call are included. A
    // log that doesn't exist yet reads as an empty string.
    std::ifstream in(home_.app_data() / "desktop.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The log's messages, without their timestamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(log());
    // Cuts up to and including the first space, which ends the time stamp. In a line without a
    // space, find gives npos, npos + 1 wraps to 0, and the line is kept whole.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }

  // Declared before the other members so that HOME points to the temporary folder while they are
  // built, and is still in place while they are destroyed.
  testing::TempHome home_;
  FaultyHost host;

 private:
  DesktopState state_;
  CommandTable table_;
  Dispatcher dispatcher_;
};

// "<prefix><digits>" and the digits as a number of milliseconds.
std::optional<uint64_t> reload_millis(const std::string& url, const std::string& prefix) {
  if (!url.starts_with(prefix)) return std::nullopt;
  std::smatch m;
  // The rest needs a named string, since the match results hold iterators into it and are read
  // after the match.
  const std::string rest = url.substr(prefix.size());
  if (!std::regex_match(rest, m, std::regex(R"((\d+)(#.*)?)"))) return std::nullopt;
  return std::stoull(m[1]);
}

uint64_t now_millis() {
  // Uses the system clock in whole milliseconds, as the reload value does. Readings taken before
  // and after a call therefore enclose the value the call put into the address, with equality
  // allowed at both ends.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(RemoteWindow, OpensANewWindowFromTheRequest) {
  struct Case {
    const char* name;
    Json req;
    std::string label, title;
    std::string url_before_reload;  // the address up to the reload value
    std::string fragment;
  };
  // A label made only of blanks, the ideographic space included, counts as absent and takes the
  // default "remote". Any other label keeps its outer blanks, which then become dashes like other
  // characters outside the permitted set. In the script label, "<" gives the leading dash and the
  // nine characters after "script" give nine more. Titles follow the same rule for blanks but are
  // otherwise passed on unchanged.
  const Case cases[] = {
      {"as the front end calls it",
       Json{{"url", "http://127.0.0.1:32777/?desktop_token=tok"}, {"label", "remote-p1"}, {"title", "Orvane Dev - p1"}},
       "remote-p1", "Orvane Dev - p1", "http://127.0.0.1:32777/?desktop_token=tok&_orvane_desktop_reload=", ""},
      {"scheme in capitals, no path",
       Json{{"url", "HTTP://127.0.0.1:32777"}, {"label", "remote-p1"}, {"title", "t"}}, "remote-p1", "t",
       "http://127.0.0.1:32777/?_orvane_desktop_reload=", ""},
      {"https, a fragment stays last",
       Json{{"url", "https://localhost:5/a?x=1#frag"}, {"label", "remote-p1"}, {"title", "t"}}, "remote-p1", "t",
       "https://localhost:5/a?x=1&_orvane_desktop_reload=", "#frag"},
      {"an existing reload pair is kept",
       Json{{"url", "http://127.0.0.1:1/?_orvane_desktop_reload=5"}, {"label", "remote-p1"}, {"title", "t"}},
       "remote-p1", "t", "http://127.0.0.1:1/?_orvane_desktop_reload=5&_orvane_desktop_reload=", ""},
      {"an empty query gets no &", Json{{"url", "http://h/?"}, {"label", "remote-p1"}, {"title", "t"}}, "remote-p1",
       "t", "http://h/?_orvane_desktop_reload=", ""},
      {"hostile label", Json{{"url", "http://h/"}, {"label", "remote-a b/ä"}, {"title", "t"}}, "remote-a-b--", "t",
       "http://h/?_orvane_desktop_reload=", ""},
      {"label with its blanks kept",
       Json{{"url", "http://h/"}, {"label", " remote-x\t"}, {"title", "t"}}, "-remote-x-", "t",
       "http://h/?_orvane_desktop_reload=", ""},
      {"label of a script", Json{{"url", "http://h/"}, {"label", "<script>\"'`;\\../"}, {"title", "t"}},
       "-script" + std::string(9, '-'), "t", "http://h/?_orvane_desktop_reload=", ""},
      {"label of spaces", Json{{"url", "http://h/"}, {"label", "   "}, {"title", "t"}}, "remote", "t",
       "http://h/?_orvane_desktop_reload=", ""},
      {"label of an ideographic space", Json{{"url", "http://h/"}, {"label", "\u3000"}}, "remote",
       "Orvane Dev Remote", "http://h/?_orvane_desktop_reload=", ""},
      {"label and title null", Json{{"url", "http://h/"}, {"label", nullptr}, {"title", nullptr}}, "remote",
       "Orvane Dev Remote", "http://h/?_orvane_desktop_reload=", ""},
      {"label and title absent", Json{{"url", "http://h/"}, {"unknown", 1}}, "remote", "Orvane Dev Remote",
       "http://h/?_orvane_desktop_reload=", ""},
      {"title of spaces", Json{{"url", "http://h/"}, {"label", "remote-t"}, {"title", " \t "}}, "remote-t",
       "Orvane Dev Remote", "http://h/?_orvane_desktop_reload=", ""},
      {"title with outer spaces kept", Json{{"url", "http://h/"}, {"label", "remote-t"}, {"title", " 标题 "}},
       "remote-t", " 标题 ", "http://h/?_orvane_desktop_reload=", ""},
      {"the sequence form", Json::array({"http://h/", "remote-seq", "T"}), "remote-seq", "T",
       "http://h/?_orvane_desktop_reload=", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // The clock is read on both sides of the call because the exact reload value can't be known in
    // advance. The test then asks for a value within that span.
    const uint64_t before = now_millis();
    ASSERT_EQ(rig.open(c.req), "ok");
    const uint64_t after = now_millis();
    // The window is looked up by the sanitized label, so this also shows that the cleaned name,
    // not the requested one, identifies the window.
    auto window = rig.host.window(c.label);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->options.title, c.title);
    EXPECT_EQ(window->options.width, 1280);
    EXPECT_EQ(window->options.height, 860);
    EXPECT_EQ(window->options.min_width, 920);
    EXPECT_EQ(window->options.min_height, 640);
    EXPECT_EQ(rig.host.focused_window(), c.label);
    // One request must create one window, so a second one under another label would be noticed
    // here.
    EXPECT_EQ(rig.host.opens, 1);
    const std::string& url = window->options.url;
    auto millis = reload_millis(url, c.url_before_reload);
    ASSERT_TRUE(millis.has_value()) << url;
    EXPECT_GE(*millis, before);
    EXPECT_LE(*millis, after);
    // The prefix check already accepts any fragment. This one ties the end of the address to the
    // exact value and the expected fragment, and with an empty fragment nothing may follow the
    // digits.
    EXPECT_TRUE(url.ends_with(std::to_string(*millis) + c.fragment)) << url;
  }
}

TEST(RemoteWindow, ReloadValueIsMillisecondsSinceTheEpoch) {
  using std::chrono::system_clock;
  struct Case {
    system_clock::duration since_epoch;
    const char* value;
  };
  // Parts of a millisecond are dropped, so 1999999 microseconds give 1999 and not 2000. Times
  // before the epoch give 0 instead of a negative number or a huge unsigned one.
  const Case cases[] = {
      {std::chrono::milliseconds(1234567), "1234567"},
      {std::chrono::microseconds(1999999), "1999"},
      {std::chrono::milliseconds(0), "0"},
      {-std::chrono::milliseconds(1), "0"},
      {-std::chrono::hours(24 * 365), "0"},
      {std::chrono::seconds(1767225600), "1767225600000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(reload_value(system_clock::time_point(c.since_epoch)), c.value);
  }
}

TEST(RemoteWindow, SanitizesLabels) {
  struct Case {
    std::string in, out;
  };
  // One character becomes one dash, however many bytes it has: the four Chinese characters take
  // twelve bytes in UTF-8 and give four dashes. Here a single space gives "-", while the command
  // gives "remote" for it, because the command tests for blank labels before it sanitizes. The
  // string "a\xff\xfe" "b" is split because the b would otherwise be read as a further hex digit
  // of the escape.
  const Case cases[] = {
      {"remote-abc_DEF-019", "remote-abc_DEF-019"},
      {"remote-a b/ä", "remote-a-b--"},
      {"", "remote"},
      {" ", "-"},
      {"中文标签", "----"},
      {"😀", "-"},                       // one scalar value of four bytes
      {std::string("a\0b", 3), "a-b"},  // NUL
      {"a\xff\xfe" "b", "a--b"},         // each invalid byte one character
      {"remote-x.y:z*", "remote-x-y-z-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_window_label(c.in), c.out);
  }
}

// A second open with one label navigates and focuses that window; nothing
// else about it changes.
TEST(RemoteWindow, ReusesTheWindowOfALabel) {
  Rig rig;
  ASSERT_EQ(rig.open(Json{{"url", "http://127.0.0.1:1/first"}, {"label", "remote-p"}, {"title", "First"}}), "ok");
  // This window is opened directly on the host, not through the command, and gives the focus
  // somewhere else to be. The later focus on "remote-p" must then come from the second open.
  ASSERT_TRUE(rig.host.open_window({.label = "main", .url = "orvane://localhost/index.html", .title = "Orvane Dev"}));
  ASSERT_TRUE(rig.host.focus_window("main"));

  ASSERT_EQ(rig.open(Json{{"url", "http://127.0.0.1:2/second"}, {"label", "remote-p"}, {"title", "Second"}}), "ok");
  auto window = rig.host.window("remote-p");
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(reload_millis(window->options.url, "http://127.0.0.1:2/second?_orvane_desktop_reload="))
      << window->options.url;
  // The second request asked for the title "Second", which is ignored for a window that already
  // exists.
  EXPECT_EQ(window->options.title, "First");
  EXPECT_EQ(rig.host.focused_window(), "remote-p");
  EXPECT_EQ(rig.host.opens, 2);  // main and remote-p only

  // The same address again still gives a fresh address (the reload pair).
  const std::string before = window->options.url;
  // The reload value counts whole milliseconds, so two opens within the same one could give the
  // same address. The pause makes sure the clock has moved on.
  std::this_thread::sleep_for(2ms);
  ASSERT_EQ(rig.open(Json{{"url", "http://127.0.0.1:2/second"}, {"label", "remote-p"}}), "ok");
  EXPECT_NE(rig.host.window("remote-p")->options.url, before);

  // A minimised window is navigated but neither restored nor focused; a
  // hidden one is not shown.
  ASSERT_TRUE(rig.host.focus_window("main"));
  // The first flag is visible and the second minimised. Focus was moved to "main" just before, so
  // the check below would notice if the open took it back.
  rig.host.set_window_state("remote-p", true, true);
  ASSERT_EQ(rig.open(Json{{"url", "http://127.0.0.1:3/"}, {"label", "remote-p"}}), "ok");
  window = rig.host.window("remote-p");
  EXPECT_TRUE(window->minimised);
  EXPECT_TRUE(reload_millis(window->options.url, "http://127.0.0.1:3/?_orvane_desktop_reload="));
  EXPECT_EQ(rig.host.focused_window(), "main");
  // Now hidden but not minimised. The open still succeeds and navigates, and must leave the window
  // hidden.
  rig.host.set_window_state("remote-p", false, false);
  ASSERT_EQ(rig.open(Json{{"url", "http://127.0.0.1:4/"}, {"label", "remote-p"}}), "ok");
  EXPECT_FALSE(rig.host.window("remote-p")->visible);
  // None of the reuses above may have created a window, so the count is still "main" plus
  // "remote-p".
  EXPECT_EQ(rig.host.opens, 2);
}

// Calls of one label from several tasks at once make one window, and none
// of them fails on a window another one has just made.
TEST(RemoteWindow, ConcurrentOpensOfOneLabelMakeOneWindow) {
  Rig rig;
  // With the slowed look-up, several calls would see that the label is free before the first of
  // them creates its window, unless look-up and creation are held together. Without the delay the
  // test could pass by luck.
  rig.host.slow_lookup = true;
  constexpr int kCalls = 6;
  // The latch holds back each task until all six have arrived, so that the calls overlap instead
  // of running one after another as their threads start.
  std::latch start(kCalls);
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kCalls; ++i) {
    // The explicit async policy gives each call a thread of its own. A deferred task would not run
    // until get(), and the first one would then wait at the latch forever.
    results.push_back(std::async(std::launch::async, [&rig, &start, i] {
      start.arrive_and_wait();
      return rig.open(Json{{"url", "http://127.0.0.1:9/" + std::to_string(i)}, {"label", "remote-same"}});
    }));
  }
  // All six must succeed: one creates the window and the other five find it and reuse it. A call
  // that lost the race and tried to create the label again would show up here or in the count
  // below.
  for (auto& r : results) EXPECT_EQ(r.get(), "ok");
  EXPECT_EQ(rig.host.opens, 1);
}

TEST(RemoteWindow, RefusesBadRequests) {
  struct Case {
    Json args;
    std::string error;
  };
  const std::string bad = "远端地址无效: ";
  const std::string scheme = "远端窗口只支持 http/https 地址";
  const Case cases[] = {
      {Json{{"req", {{"url", "127.0.0.1:32777/"}}}}, bad + "relative URL without a base"},
      {Json{{"req", {{"url", ""}}}}, bad + "relative URL without a base"},
      {Json{{"req", {{"url", "http://"}}}}, bad + "empty host"},
      {Json{{"req", {{"url", "http://127.0.0.1:99999/"}}}}, bad + "invalid port number"},
      {Json{{"req", {{"url", "http://[::1/"}}}}, bad + "invalid IPv6 address"},
      {Json{{"req", {{"url", "http://a b/"}}}}, bad + "invalid domain character"},
      {Json{{"req", {{"url", "ftp://127.0.0.1/"}}}}, scheme},
      {Json{{"req", {{"url", "file:///etc/passwd"}}}}, scheme},
      {Json{{"req", {{"url", "javascript:alert(1)"}}}}, scheme},
      {Json{{"req", {{"url", "localhost:8080"}}}}, scheme},
      {Json{{"req", {{"url", "orvane://localhost/index.html"}}}}, scheme},
      // Rejected by the bridge's argument reading, before the body runs.
      {Json::object(),
       "invalid args `req` for command `open_remote_window`: command open_remote_window missing required key req"},
      {Json{{"req", {{"label", "remote-x"}}}},
       "invalid args `req` for command `open_remote_window`: missing field `url`"},
      {Json{{"req", {{"url", 5}}}},
       "invalid args `req` for command `open_remote_window`: invalid type: integer `5`, expected a string"},
      {Json{{"req", {{"url", "http://h/"}, {"label", 5}}}},
       "invalid args `req` for command `open_remote_window`: invalid type: integer `5`, expected a string"},
      {Json{{"req", Json::array({"http://h/", "remote-x"})}},
       "invalid args `req` for command `open_remote_window`: invalid length 2, expected struct RemoteWindowRequest "
       "with 3 elements"},
      {Json{{"req", "http://h/"}},
       "invalid args `req` for command `open_remote_window`: invalid type: string \"http://h/\", expected struct "
       "RemoteWindowRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Rig rig;
    // The cases hold the complete arguments, including ones without "req", so they go through
    // outcome() and not open().
    EXPECT_EQ(rig.outcome("open_remote_window", c.args), c.error);
    // A refused request must leave no window behind, whichever stage refused it.
    EXPECT_EQ(rig.host.opens, 0);
  }
}

TEST(RemoteWindow, ReportsWindowFailures) {
  Rig rig;
  rig.host.fail_open = true;
  EXPECT_EQ(rig.open(Json{{"url", "http://h/"}, {"label", "remote-p"}}), "远端窗口创建失败: no display for new windows");
  // The failed creation must not leave the label taken. The next open with it has to go down the
  // path for a new window, which is the one the focus case below needs.
  EXPECT_FALSE(rig.host.has_window("remote-p"));
  rig.host.fail_open = false;

  // A refused focus of a new window is no error.
  rig.host.fail_focus = true;
  EXPECT_EQ(rig.open(Json{{"url", "http://h/old"}, {"label", "remote-p"}}), "ok");
  // For an existing window it is.
  EXPECT_EQ(rig.open(Json{{"url", "http://h/new"}, {"label", "remote-p"}}), "远端窗口聚焦失败: focus refused");
  // Focus works again from here on, so the next error can only come from the navigation.
  rig.host.fail_focus = false;

  // A failed navigation leaves the window on its page.
  const std::string shown = *rig.host.window_url("remote-p");
  rig.host.fail_navigate = true;
  EXPECT_EQ(rig.open(Json{{"url", "http://h/other"}, {"label", "remote-p"}}), "远端窗口跳转失败: webview gone");
  EXPECT_EQ(*rig.host.window_url("remote-p"), shown);
}

// No desktop_token value reaches desktop.log, whatever form the address has;
// labels and titles are not logged.
TEST(RemoteWindow, LogsTheCallWithTheTokenRedacted) {
  struct Case {
    std::string command;
    Json args;
    std::string line;  // the entry line
  };
  // Where the address parses, the logged form is the parsed one, with a lower-case scheme and a
  // path added. The query is decoded and written again: "b%20c" comes out as "b+c", and
  // "<redacted>" as "%3Credacted%3E". Keys are compared after decoding, so "desktop%5Ftoken" is
  // caught too, even in text that is no valid address. In that case the line end belongs to the
  // replaced value and can't split the log line.
  const Case cases[] = {
      {"open_remote_window",
       Json{{"req",
             {{"url", "http://127.0.0.1:32777/?desktop_token=SECRET"}, {"label", "remote-LABEL"}, {"title", "TITLE"}}}},
       "command open_remote_window http://127.0.0.1:32777/?desktop_token=%3Credacted%3E"},
      {"open_remote_window", Json{{"req", {{"url", "HTTP://127.0.0.1:1?a=b%20c&desktop_token=SECRET#f"}}}},
       "command open_remote_window http://127.0.0.1:1/?a=b+c&desktop_token=%3Credacted%3E#f"},
      // The parser drops the tab, so the key is desktop_token after all.
      {"open_remote_window", Json{{"req", {{"url", "http://h/?desk\ttop_token=SECRET"}}}},
       "command open_remote_window http://h/?desktop_token=%3Credacted%3E"},
      {"open_remote_window", Json{{"req", {{"url", "not a url?desktop%5Ftoken=SECRET\n"}}}},
       "command open_remote_window not a url?desktop_token=%3Credacted%3E"},
      {"open_remote_window", Json{{"req", {{"url", "ftp://h/?desktop_token=SECRET"}}}},
       "command open_remote_window ftp://h/?desktop_token=%3Credacted%3E"},
      {"navigate_app_url", Json{{"url", "http://h/?desktop_token=SECRET"}},
       "command navigate_app_url http://h/?desktop_token=%3Credacted%3E"},
      {"open_external_url", Json{{"url", "http://h/?x=1&desktop_token=SECRET"}},
       "command open_external_url http://h/?x=1&desktop_token=%3Credacted%3E"},
      {"open_external_url", Json{{"url", "::?desktop_token=SECRET"}},
       "command open_external_url ::?desktop_token=%3Credacted%3E"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Rig rig;
    // With a main window in place, navigate_app_url gets past its check for one and also logs its
    // outcome. The reply is ignored because several cases are meant to fail, and the log has to be
    // free of the token either way.
    ASSERT_TRUE(rig.host.open_window({.label = "main", .url = "orvane://localhost/index.html", .title = "Orvane Dev"}));
    (void)rig.call(c.command, c.args);
    const std::string log = rig.log();
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    // The words LABEL and TITLE occur only in the first case's arguments. In the other cases these
    // two checks hold trivially.
    EXPECT_EQ(log.find("LABEL"), std::string::npos) << log;
    EXPECT_EQ(log.find("TITLE"), std::string::npos) << log;
    ASSERT_FALSE(rig.log_lines().empty());
    // The entry line must be the first in the log, written before anything about the outcome. The
    // searches above cover the lines after it as well.
    EXPECT_EQ(rig.log_lines().front(), c.line);
    // The desktop-log events are a second way out for the address, so they are searched for the
    // token too.
    for (const auto& e : rig.host.log_events()) EXPECT_EQ(e.find("SECRET"), std::string::npos) << e;
  }
}

TEST(NavigateAppUrl, SendsTheMainWindowAnywhere) {
  struct Case {
    std::string url;
    std::string outcome;
    std::string main_url;  // where "main" is afterwards
  };
  // The main window receives the parsed form of the address with its token intact; redaction
  // applies to what is logged and announced. An address that doesn't parse leaves the window where
  // it was.
  const Case cases[] = {
      {"HTTP://127.0.0.1:5/x?desktop_token=abc", "ok", "http://127.0.0.1:5/x?desktop_token=abc"},
      {"ftp://h/", "ok", "ftp://h/"},  // no scheme is checked
      {"orvane://localhost/index.html#/ssh", "ok", "orvane://localhost/index.html#/ssh"},
      {"::", "invalid URL: relative URL without a base", "orvane://localhost/index.html"},
      {"http://h:x/", "invalid URL: invalid port number", "orvane://localhost/index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Rig rig;
    ASSERT_TRUE(rig.host.open_window({.label = "main", .url = "orvane://localhost/index.html", .title = "Orvane Dev"}));
    EXPECT_EQ(rig.outcome("navigate_app_url", Json{{"url", c.url}}), c.outcome);
    EXPECT_EQ(*rig.host.window_url("main"), c.main_url);
    if (c.outcome == "ok") {
      // The expected text is built with the program's own redaction, so by itself it wouldn't
      // notice if that function did nothing. The literal comparison at the end of the test settles
      // that.
      const std::string shown = redact_url_for_log(c.main_url);
      EXPECT_EQ(rig.host.log_events(), std::vector<std::string>{"正在打开：" + shown});
      EXPECT_EQ(rig.log_lines().back(), "navigate_app_url dispatched " + shown);
    } else {
      // The "opening" event must not be sent for an address that was never opened.
      EXPECT_TRUE(rig.host.log_events().empty());
    }
  }
  EXPECT_EQ(redact_url_for_log("http://127.0.0.1:5/x?desktop_token=abc"),
            "http://127.0.0.1:5/x?desktop_token=%3Credacted%3E");
}

TEST(NavigateAppUrl, Failures) {
  Rig rig;
  // Without a main window the URL is not even read.
  EXPECT_EQ(rig.outcome("navigate_app_url", Json{{"url", "::"}}), "main window not found");
  EXPECT_EQ(rig.outcome("navigate_app_url", Json{{"url", "http://h/"}}), "main window not found");

  ASSERT_TRUE(rig.host.open_window({.label = "main", .url = "orvane://localhost/index.html", .title = "Orvane Dev"}));
  rig.host.fail_navigate = true;
  // The host's error is passed on without a prefix, unlike in open_remote_window. The log line
  // adds the address, redacted, so the failure can still be traced.
  EXPECT_EQ(rig.outcome("navigate_app_url", Json{{"url", "http://h/?desktop_token=t"}}), "webview gone");
  EXPECT_EQ(rig.log_lines().back(), "navigate_app_url failed http://h/?desktop_token=%3Credacted%3E: webview gone");
  // No event for a failed navigation: the page isn't told that an address is opening when it
  // isn't.
  EXPECT_TRUE(rig.host.log_events().empty());
}

TEST(ReturnToManager, ClosesTheCallerAndRaisesTheManager) {
  struct Case {
    const char* name;
    Json args;
    std::string caller;
    std::vector<std::string> left_open;
    std::string log_line;
  };
  // The log shows the label as it was sent, untrimmed, and "-" when it is absent or null. That is
  // why " remote-b " leaves two spaces before "current": its own and the separator. The window to
  // close is chosen by the trimmed label, and a blank one means the caller. An unknown label
  // closes nothing and is no error.
  const Case cases[] = {
      {"a remote window closes itself", Json::object(), "remote-a", {"main", "remote-b"},
       "command return_to_manager label=- current=remote-a"},
      {"label null", Json{{"label", nullptr}}, "remote-a", {"main", "remote-b"},
       "command return_to_manager label=- current=remote-a"},
      {"label blank: the caller", Json{{"label", " \t"}}, "remote-a", {"main", "remote-b"},
       "command return_to_manager label= \t current=remote-a"},
      {"another window by its trimmed label", Json{{"label", " remote-b "}}, "remote-a", {"main", "remote-a"},
       "command return_to_manager label= remote-b  current=remote-a"},
      {"main is never closed", Json{{"label", "main"}}, "remote-a", {"main", "remote-a", "remote-b"},
       "command return_to_manager label=main current=remote-a"},
      {"main calling", Json::object(), "main", {"main", "remote-a", "remote-b"},
       "command return_to_manager label=- current=main"},
      {"no such window", Json{{"label", "remote-none"}}, "remote-a", {"main", "remote-a", "remote-b"},
       "command return_to_manager label=remote-none current=remote-a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    for (const char* label : {"main", "remote-a", "remote-b"}) {
      ASSERT_TRUE(rig.host.open_window({.label = label, .url = "http://127.0.0.1:1/", .title = label}));
    }
    // Focus starts on a remote window, so finding it on "main" afterwards shows that the command
    // moved it, including in the cases where no window is closed.
    ASSERT_TRUE(rig.host.focus_window("remote-a"));
    EXPECT_EQ(rig.outcome("return_to_manager", c.args, c.caller), "ok");
    // The labels are gathered in the fixed order main, remote-a, remote-b, and the expected lists
    // must be written in that order too.
    std::vector<std::string> open;
    for (const char* label : {"main", "remote-a", "remote-b"}) {
      if (rig.host.has_window(label)) open.emplace_back(label);
    }
    EXPECT_EQ(open, c.left_open);
    EXPECT_EQ(rig.host.focused_window(), "main");
    EXPECT_EQ(rig.host.log_events(), std::vector<std::string>{"已返回管理页"});
    EXPECT_EQ(rig.log_lines().front(), c.log_line);
  }
}

TEST(ReturnToManager, LeavesAMinimisedManagerMinimised) {
  Rig rig;
  ASSERT_TRUE(rig.host.open_window({.label = "main", .url = "orvane://localhost/index.html", .title = "Orvane Dev"}));
  ASSERT_TRUE(rig.host.open_window({.label = "remote-a", .url = "http://127.0.0.1:1/", .title = "r"}));
  // The two states are treated differently: the command shows the hidden manager but doesn't
  // restore the minimised one.
  rig.host.set_window_state("main", false, true);  // hidden and minimised
  rig.host.fail_close = true;                      // a refused close is ignored
  EXPECT_EQ(rig.outcome("return_to_manager", Json::object(), "remote-a"), "ok");
  auto main = rig.host.window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_TRUE(main->minimised);
  // No window has the focus: a manager that stays minimised isn't given it, and nothing else was
  // focused in this test.
  EXPECT_EQ(rig.host.focused_window(), "");
  // The refused close leaves the calling window open, yet the command still went on to the manager
  // and replied with success.
  EXPECT_TRUE(rig.host.has_window("remote-a"));
  EXPECT_EQ(rig.host.log_events(), std::vector<std::string>{"已返回管理页"});
}

TEST(ReturnToManager, WithoutAManager) {
  Rig rig;
  ASSERT_TRUE(rig.host.open_window({.label = "remote-a", .url = "http://127.0.0.1:1/", .title = "r"}));
  EXPECT_EQ(rig.outcome("return_to_manager", Json::object(), "remote-a"), "main window not found");
  // The calling window was closed before the manager was looked for.
  EXPECT_FALSE(rig.host.has_window("remote-a"));
  EXPECT_TRUE(rig.host.log_events().empty());
  // A call that does not come from a window's own webview has no caller.
  Reply r = rig.call("return_to_manager", Json::object(), "remote-a", false);
  // The last argument of the call marks it as coming from outside the window's own webview. The
  // caller is then unknown, and the command fails with a text different from the one for a missing
  // manager.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "current webview is not a WebviewWindow");
}

TEST(OpenExternalUrl, HandsOnlySafeAddressesToTheDesktop) {
  Rig rig;
  // Writes a first line so that the log path used in the cases names a real file. It must come
  // after the Rig, whose temporary home decides where that path lies.
  desktop_log("the log exists");
  const std::string log_path = desktop_log_path().string();
  const std::string refused = "failed to open URL: only http, https, mailto and tel addresses and the desktop log "
                              "open outside the program";
  struct Case {
    std::string url;
    std::string outcome;
    std::string opened;  // what the desktop's handler got, when it was called
  };
  // The handler gets the parsed address, not the typed text: spaces and backticks are
  // percent-encoded, while characters such as "$" and ";" stay as they are. Among file addresses
  // just the desktop log passes, with no host or "localhost"; its folder is no pass, since the
  // "../" steps are resolved first. Text that starts with "-e" has no scheme and fails in the
  // parser, so it never reaches the handler, where it could be taken for an option.
  const Case cases[] = {
      {"https://sign-in.example/authorize?state=s", "ok", "https://sign-in.example/authorize?state=s"},
      {"HTTP://127.0.0.1:32777", "ok", "http://127.0.0.1:32777/"},
      {"http://h/$(touch /tmp/x) `id`;|", "ok", "http://h/$(touch%20/tmp/x)%20%60id%60;|"},
      {"mailto:someone@example.com", "ok", "mailto:someone@example.com"},
      {"tel:+1 555", "ok", "tel:+1 555"},
      {"file://" + log_path, "ok", "file://" + log_path},
      {"file://localhost" + log_path, "ok", "file://" + log_path},
      {"file:///etc/passwd", refused, ""},
      {"file://" + rig.home_.path().string(), refused, ""},
      {"file://" + rig.home_.app_data().string() + "/../../../.bashrc", refused, ""},
      {"file://remote-host" + log_path, refused, ""},
      {"javascript:alert(1)", refused, ""},
      {"smb://server/share/run.exe", refused, ""},
      {"ftp://h/", refused, ""},
      {"x-custom-handler:--flag", refused, ""},
      {"-e http://h/", "failed to open URL: relative URL without a base", ""},
      {rig.home_.path().string(), "failed to open URL: relative URL without a base", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // One Rig serves all the cases, so the list of opened addresses keeps growing. Each case is
    // judged by what it adds.
    const size_t before = rig.host.opened_urls().size();
    EXPECT_EQ(rig.outcome("open_external_url", Json{{"url", c.url}}), c.outcome);
    const auto opened = rig.host.opened_urls();
    // An empty expected value means the handler must not have been called at all, which is more
    // than the command returning an error.
    if (c.opened.empty()) {
      EXPECT_EQ(opened.size(), before);
    } else {
      ASSERT_EQ(opened.size(), before + 1);
      EXPECT_EQ(opened.back(), c.opened);
    }
  }
  // Here the address is accepted and the handler itself fails. Its message gets the same prefix as
  // a refusal.
  rig.host.fail_external = true;
  EXPECT_EQ(rig.outcome("open_external_url", Json{{"url", "https://h/"}}),
            "failed to open URL: No application is registered as handling this file");
}

// The windows open_remote_window makes get exactly the remote-window
// capability: the three commands, and only for plain-http pages of the
// loopback hosts and the release server.
TEST(RemoteWindowPermissions, WindowsOpenedByTheCommand) {
  const std::string release = "http://" + release_server_host();
  const std::set<std::string> kRemoteCommands = {"desktop_download_url", "write_desktop_log", "return_to_manager"};
  struct Case {
    Json req;
    std::string label;
    bool remote_grants;
  };
  const Case cases[] = {
      {Json{{"url", "http://127.0.0.1:32777/?desktop_token=t"}, {"label", "remote-p1"}}, "remote-p1", true},
      {Json{{"url", "HTTP://LOCALHOST:8080/app"}, {"label", "remote-manual"}}, "remote-manual", true},
      {Json{{"url", "http://127.0.0.1:80/"}, {"label", "remote-p1"}}, "remote-p1", true},
      {Json{{"url", release + ":9/x"}, {"label", "remote-r"}}, "remote-r", true},
      {Json{{"url", "http://0x7f.1:5/"}, {"label", "remote a/ä"}}, "remote-a--", true},
      // https, other hosts: nothing.
      {Json{{"url", "https://127.0.0.1:32777/"}, {"label", "remote-p1"}}, "remote-p1", false},
      {Json{{"url", "http://127.0.0.1.evil.example:5/"}, {"label", "remote-p1"}}, "remote-p1", false},
      {Json{{"url", "http://evil.example/?h=127.0.0.1:5"}, {"label", "remote-p1"}}, "remote-p1", false},
      // Labels outside "remote-*": nothing, not even a window labelled main.
      {Json{{"url", "http://127.0.0.1:5/"}}, "remote", false},
      {Json{{"url", "http://127.0.0.1:5/"}, {"label", "remote"}}, "remote", false},
      {Json{{"url", "http://127.0.0.1:5/"}, {"label", "main"}}, "main", false},
      {Json{{"url", "http://127.0.0.1:5/"}, {"label", "Remote-x"}}, "Remote-x", false},
  };
  std::vector<std::string> commands(granted_program_commands().begin(), granted_program_commands().end());
  // These names are added so that the test also asks about commands beyond the program's granted
  // list, plugin commands among them. A grant that reached too far would otherwise go unseen.
  for (auto extra : {"ensure_tunnel", "open_remote_window", "plugin:event|listen", "plugin:opener|open_url",
                     "plugin:dialog|open", "plugin:process|restart", "plugin:updater|check"}) {
    commands.emplace_back(extra);
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.req.dump());
    Rig rig;
    ASSERT_EQ(rig.open(c.req), "ok");
    // The permission check gets the address the window really has, reload value included, and not
    // the one in the request.
    const auto page = rig.host.window_url(c.label);
    ASSERT_TRUE(page.has_value());
    std::set<std::string> allowed;
    for (const auto& command : commands) {
      if (command_allowed(c.label, *page, command)) allowed.insert(command);
    }
    // Comparing whole sets catches both a command that is missing and one that is allowed by
    // mistake. Where nothing is granted, the set must be empty.
    EXPECT_EQ(allowed, c.remote_grants ? kRemoteCommands : std::set<std::string>{}) << *page;
  }
}

}  // namespace
}  // namespace orvane::launch
