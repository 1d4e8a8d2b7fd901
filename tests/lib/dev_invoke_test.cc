// Integration tests through the real orvane-dev-invoke binary, each with a
// throw-away HOME, as a user of the tool would drive it.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "launch/dev_invoke_process.h"
#include "remote_fs/texts.h"
#include "support/open_port.h"
#include "support/printable_text.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;

// From a stop signal to the tool's end: the program's shutdown bound, which
// the README promises.
constexpr auto kStopBound = 5s;
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

// A connection's settings for a server on this machine's `port`.
orvane::Json cfg_for_port(uint16_t port) {
  return {{"host", "127.0.0.1"},  {"port", port},    {"username", "u"},  {"password", "pw"},
          {"privateKey", nullptr}, {"installRoot", "~/o"}, {"remotePort", 1}, {"localPort", 1}};
}

struct InvokeRun {
  int status;
  std::string out;
  std::string err;
};

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the tool with `args` (already shell-quoted) and optional stdin text.
InvokeRun invoke(const std::string& args, const std::string& input = "") {
  const std::string home = std::getenv("HOME");
  std::string cmd = std::string(ORVANE_DEV_INVOKE) + " " + args + " 2>" + home + "/stderr.txt";
  std::string in_file;
  if (!input.empty()) {
    in_file = home + "/stdin.txt";
    std::ofstream(in_file) << input;
    cmd += " < " + in_file;
  }
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, read_file(home + "/stderr.txt")};
}

TEST(DevInvoke, SavesAndLoadsTheConfigWithoutPasswords) {
  orvane::testing::TempHome home;
  const InvokeRun saved = invoke(
      R"(save_desktop_config '{"cfg":{"host":"h","port":22,"username":"u","password":"pw","installRoot":"~/o",)"
      R"("remotePort":3000,"localPort":3001,"authUsername":"a","authPassword":"web"}}')");
  EXPECT_EQ(saved.status, 0);
  EXPECT_EQ(saved.out, "null\n");
  const InvokeRun loaded = invoke("load_desktop_config");
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.out,
            R"({"host":"h","port":22,"username":"u","password":null,"privateKey":null,"installRoot":"~/o",)"
            R"("remotePort":3000,"localPort":3001,"authUsername":"a","authPassword":null})"
            "\n");
}

TEST(DevInvoke, ReportsErrorsWithExitStatusOne) {
  orvane::testing::TempHome home;
  const InvokeRun missing = invoke("save_desktop_config '{}'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "invalid args `cfg` for command `save_desktop_config`: command save_desktop_config missing required key "
            "cfg\n");
  const InvokeRun unknown = invoke("no_such_command");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "Command no_such_command not found\n");
}

TEST(DevInvoke, StdinModeAnswersEachLineInOrderAndLogs) {
  orvane::testing::TempHome home;
  const InvokeRun r = invoke("--stdin",
                       "{\"cmd\":\"write_desktop_log\",\"args\":{\"kind\":\"ready\",\"message\":\"hello\"}}\n"
                       "{\"cmd\":\"desktop_log_file\"}\n"
                       "not json\n"
                       "{\"cmd\":\"secret_get\",\"args\":{}}\n");
  EXPECT_EQ(r.status, 0);
  const std::string log_path = (home.app_data() / "desktop.log").string();
  EXPECT_EQ(r.out, "{\"ok\":null}\n{\"ok\":\"" + log_path +
                       "\"}\n"
                       "{\"error\":\"request must be a JSON object with a text \\\"cmd\\\"\"}\n"
                       "{\"error\":\"invalid args `key` for command `secret_get`: command secret_get missing "
                       "required key key\"}\n");
  EXPECT_TRUE(std::regex_match(read_file(log_path),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ frontend ready: hello\n)")))
      << read_file(log_path);
}

// An input that fails to be read has not ended: the tool says so and exits 1
// (at the end of its input it exits 0, as above), after shutting the program
// down as usual.
TEST(DevInvoke, StdinModeReportsAnInputThatFailsToBeRead) {
  orvane::testing::TempHome home;
  const InvokeRun r = invoke("--stdin < " + home.path().string());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "orvane-dev-invoke: reading the input failed: Is a directory\n");
}

// The bridge's input as it comes through a pipe: a call of several MiB on one
// line (a paste into a terminal), calls that arrive in pieces, and a last call
// without its newline when the input ends are each answered, in order.
TEST(DevInvoke, StdinModeAnswersLongLinesAndLinesInPieces) {
  orvane::testing::TempHome home;
  orvane::testing::DevInvokeProcess tool;
  ASSERT_TRUE(tool.running());

  // A text where a number belongs: the error quotes the text whole.
  const std::string big = orvane::testing::printable_text(4 * 1024 * 1024);
  const orvane::Json long_answer = tool.call("resize_ssh_terminal", {{"id", "t"}, {"cols", big}, {"rows", 1}});
  const std::string want = "invalid args `cols` for command `resize_ssh_terminal`: invalid type: string \"" + big +
                           "\", expected u32";
  const orvane::Json want_answer = {{"error", want}};
  EXPECT_TRUE(long_answer == want_answer)
      << "answer of " << long_answer.dump().size() << " bytes, starting " << long_answer.dump().substr(0, 120);

  const orvane::Json log_file = {{"ok", (home.app_data() / "desktop.log").string()}};
  // Each piece goes out once the tool has read the one before.
  for (const char* piece : {R"({"cmd":"desktop_lo)", "g_file\"}\n{\"cmd\":\"desktop_", "log_fi", "le\"}\n"}) {
    ASSERT_TRUE(tool.send(piece));
    ASSERT_TRUE(tool.input_taken(orvane::testing::kStateBound));
  }
  EXPECT_EQ(tool.answer(), log_file);
  EXPECT_EQ(tool.answer(), log_file);

  ASSERT_TRUE(tool.send(R"({"cmd":"desktop_log_file"})"));
  ASSERT_TRUE(tool.finish(orvane::testing::kStateBound));
  EXPECT_EQ(tool.exit_code(), 0);
  EXPECT_EQ(tool.answer(), log_file);
}

// A call nested past the bound is refused with its error before anything
// copies it (100,000 levels used to overflow the stack), and the tool goes on
// answering; one at the bound is answered as usual.
TEST(DevInvoke, RefusesACallNestedTooDeepAndAnswersTheNext) {
  orvane::testing::TempHome home;
  // The request and its arguments are two levels; the rest are arrays in "x".
  auto call = [](size_t arrays) {
    return R"({"cmd":"load_desktop_config","args":{"x":)" + std::string(arrays, '[') + std::string(arrays, ']') +
           "}}\n";
  };
  const std::string too_deep = R"({"error":"JSON nested deeper than 512 levels"})"
                               "\n";
  const InvokeRun r = invoke("--stdin", call(100000) + call(511) + call(510) + "{\"cmd\":\"desktop_log_file\"}\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, too_deep + too_deep + "{\"ok\":null}\n{\"ok\":\"" +
                       (home.app_data() / "desktop.log").string() + "\"}\n");

  // As an argument (a shell's command line holds 50,000 levels, not 100,000).
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  const InvokeRun one = invoke("load_desktop_config '{\"x\":" + deep + "}'");
  EXPECT_EQ(one.status, 2);
  EXPECT_EQ(one.out, "");
}

// A field given twice in a record of the arguments is refused, at whatever
// depth the record stands, as the text shows it (a parsed JSON value would
// hold the last one only). A key repeated outside a record, or unknown to
// it, reads as a parsed value holds it. Each command is set up so that,
// were the repeat taken, its body would fail at once on this machine.
TEST(DevInvoke, RefusesAFieldGivenTwiceInARecord) {
  orvane::testing::TempHome home;
  // A record without its closing brace; the cases add a key or close it.
  // Where the last port is taken, SSH goes to a closed loopback port.
  const std::string cfg =
      R"({"host":"127.0.0.1","username":"u","installRoot":"~/o","remotePort":3000,"localPort":3001)";
  struct Case {
    const char* name;
    std::string line;
    std::string answer;
  };
  const Case kCases[] = {
      {"local service cfg",
       R"({"cmd":"connect_local_service","args":{"cfg":{"installRoot":"~/a","localPort":1,"installRoot":" "}}})",
       R"({"error":"invalid args `cfg` for command `connect_local_service`: duplicate field `installRoot`"})"},
      {"probe cfg", R"({"cmd":"probe_remote_server_version","args":{"cfg":)" + cfg + R"(,"port":22,"port":1}}})",
       R"({"error":"invalid args `cfg` for command `probe_remote_server_version`: duplicate field `port`"})"},
      {"remote window request",
       R"({"cmd":"open_remote_window","args":{"req":{"url":"http://127.0.0.1:1/","label":"a","url":"x"}}})",
       R"({"error":"invalid args `req` for command `open_remote_window`: duplicate field `url`"})"},
      {"a profile's config inside a list",
       R"({"cmd":"connect_and_launch","args":{"cfg":)" + cfg + R"(,"port":2},"profiles":[{"name":"n","config":)" +
           cfg + R"(,"host":"127.0.0.2"}}]}})",
       R"({"error":"invalid args `profiles` for command `connect_and_launch`: duplicate field `host`"})"},
      {"the local service's profiles",
       R"({"cmd":"connect_local_service","args":{"cfg":{"installRoot":" ","localPort":1},"profiles":[{"kind":"local",)"
       R"("config":)" + cfg + R"(,"port":1},"kind":"ssh"}]}})",
       R"({"error":"invalid args `profiles` for command `connect_local_service`: duplicate field `kind`"})"},
      {"a remote file command's cfg",
       R"({"cmd":"remote_fs_stat","args":{"cfg":)" + cfg + R"(,"port":1,"username":"v"}}})",
       R"({"error":"invalid args `cfg` for command `remote_fs_stat`: duplicate field `username`"})"},
      {"the request line and the arguments themselves",
       R"({"cmd":"no_such","cmd":"cached_connection_status","args":{"localPort":"x","localPort":5}})",
       R"({"ok":null})"},
      {"a key the record does not know",
       R"({"cmd":"connect_local_service","args":{"cfg":{"x":1,"x":[2],"installRoot":" ","localPort":1}}})",
       R"({"error":"install root is required"})"},
  };
  std::string input;
  std::string want;
  for (const auto& c : kCases) {
    input += c.line + "\n";
    want += c.answer + "\n";
  }
  const InvokeRun r = invoke("--stdin", input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, want);

  const InvokeRun one = invoke(R"(connect_local_service '{"cfg":{"localPort":1,"installRoot":" ","localPort":2}}')");
  EXPECT_EQ(one.status, 1);
  EXPECT_EQ(one.out, "invalid args `cfg` for command `connect_local_service`: duplicate field `localPort`\n");
}

// A batch far larger than the program's command queues (4,096 jobs), piped
// in by a caller that reads no answer until it has written the batch, is
// answered whole and in order, as if its lines came one by one: the tool
// stops reading while enough calls are open. (It used to hand every line on
// at once, and once the answers filled the output, the serial worker waited
// and every line past its queue was refused with "serial command worker is
// full".)
TEST(DevInvoke, StdinModeAnswersABatchOfAnySize) {
  orvane::testing::TempHome home;
  constexpr int kLines = 20000;
  std::string batch;
  for (int i = 0; i < kLines; ++i) batch += "{\"cmd\":\"load_desktop_config\"}\n";
  orvane::testing::DevInvokeProcess tool;
  ASSERT_TRUE(tool.running());
  std::atomic<bool> sent = false;
  // Goes on once the answers are read below.
  std::thread sender([&] { sent = tool.send(batch, 300s); });
  // The bound is the point here: a tool that reads on whatever is open takes
  // the whole batch well within it, while its answers wait unread.
  orvane::testing::wait_until([&] { return sent.load(); }, 10s);
  int answered = 0;
  int ok = 0;
  std::string first_other;
  for (; answered < kLines; ++answered) {
    const orvane::Json a = tool.answer(orvane::testing::kStateBound);
    if (a.is_discarded()) break;
    if (a == orvane::Json{{"ok", nullptr}}) {
      ++ok;
    } else if (first_other.empty()) {
      first_other = a.dump();
    }
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(answered, kLines);
  EXPECT_EQ(ok, kLines) << "first other answer: " << first_other;
  ASSERT_TRUE(tool.finish(orvane::testing::kStateBound));
  EXPECT_EQ(tool.exit_code(), 0);
}

// A stop signal ends the tool within the bound while its caller reads
// nothing: the answers it cannot write are dropped, never waited for. Here
// an answer of 1 MiB fills the output pipe (64 KiB), and requests read after
// it find the output held up. (The thread that read the signals used to wait
// for the output, and the tool ran on until SIGKILL. A 4 MiB answer made the
// set-up outlast its bound on a loaded machine.)
TEST(DevInvoke, AStopSignalEndsTheToolWhileTheCallerReadsNoOutput) {
  for (const int sig : kStopSignals) {
    SCOPED_TRACE(sigabbrev_np(sig));
    orvane::testing::TempHome home;
    orvane::testing::DevInvokeProcess tool(orvane::testing::DevInvokeProcess::Errors::kUnread);
    ASSERT_TRUE(tool.running());
    const std::string big = orvane::testing::printable_text(1024 * 1024);
    ASSERT_TRUE(tool.request("resize_ssh_terminal", {{"id", "t"}, {"cols", big}, {"rows", 1}}));
    ASSERT_TRUE(tool.output_backed_up(orvane::testing::kStateBound));
    std::string more;
    for (int i = 0; i < 100; ++i) {
      more += "{\"cmd\":\"desktop_log_file\"}\n{\"cmd\":\"x\",\"id\":" + std::to_string(i) + "}\n";
    }
    ASSERT_TRUE(tool.send(more));
    ASSERT_TRUE(tool.input_taken(orvane::testing::kStateBound));

    tool.signal(sig);
    ASSERT_TRUE(tool.wait_exit(kStopBound)) << "the tool did not end";
    EXPECT_EQ(tool.exit_signal(), sig);
  }
}

// Each stop signal shuts the program down as closing the window does: a
// call under way (here a listing whose server accepted the connection and
// says nothing) is cancelled and answered, then the tool ends by that signal.
// (SIGHUP used to end the tool at once, the call unanswered.)
TEST(DevInvoke, AStopSignalAnswersACallUnderWayAndEndsTheToolByIt) {
  for (const int sig : kStopSignals) {
    SCOPED_TRACE(sigabbrev_np(sig));
    orvane::testing::TempHome home;
    orvane::testing::OpenPort silent;
    orvane::testing::DevInvokeProcess tool;
    ASSERT_TRUE(tool.running());
    const orvane::Json cfg = cfg_for_port(silent.port());
    ASSERT_TRUE(tool.request("remote_fs_list_v2", {{"cfg", cfg}, {"path", "~"}, {"cancelTokenId", 7}}, "list"));
    ASSERT_TRUE(silent.wait_for_connection(orvane::testing::kStateBound));

    tool.signal(sig);
    ASSERT_TRUE(tool.wait_exit(kStopBound)) << "the tool did not end";
    EXPECT_EQ(tool.exit_signal(), sig);
    EXPECT_EQ(tool.answer(kStopBound), (orvane::Json{{"id", "list"}, {"error", orvane::remote_fs::texts::kCancelled}}));
  }
}

// Asynchronous calls past those that may run at once wait for room, but
// the synchronous calls read after them (a key, a stop, a cancel) are never
// held behind them: with 17 listings held up by a server that accepts and
// says nothing (16 may run at once), a call read after them is answered at
// once. A stop signal then answers every listing, those that never started
// with the shutdown's text.
TEST(DevInvoke, SynchronousCallsPassAsynchronousOnesWaitingForRoom) {
  orvane::testing::TempHome home;
  orvane::testing::OpenPort silent;
  orvane::testing::DevInvokeProcess tool;
  ASSERT_TRUE(tool.running());
  const orvane::Json cfg = cfg_for_port(silent.port());
  constexpr int kListings = 17;
  for (int i = 0; i < kListings; ++i) {
    ASSERT_TRUE(tool.request("remote_fs_list_v2", {{"cfg", cfg}, {"path", "~"}, {"cancelTokenId", 700 + i}},
                             "list" + std::to_string(i)));
  }
  ASSERT_TRUE(silent.wait_for_connection(orvane::testing::kStateBound));
  ASSERT_TRUE(tool.request("desktop_log_file", orvane::Json::object(), "log"));
  EXPECT_EQ(tool.answer(orvane::testing::kStateBound),
            (orvane::Json{{"id", "log"}, {"ok", (home.app_data() / "desktop.log").string()}}));

  tool.signal(SIGTERM);
  ASSERT_TRUE(tool.wait_exit(kStopBound)) << "the tool did not end";
  EXPECT_EQ(tool.exit_signal(), SIGTERM);
  std::map<std::string, std::string> errors;
  for (int i = 0; i < kListings; ++i) {
    const orvane::Json a = tool.answer(kStopBound);
    ASSERT_TRUE(a.is_object() && a.contains("error")) << a.dump();
    errors[a.value("id", "")] = a.value("error", "");
  }
  EXPECT_EQ(errors.size(), static_cast<size_t>(kListings));
  EXPECT_EQ(errors["list16"], "the program is shutting down");
}

// A stop signal that the tool's starter left ignored (nohup) stays
// ignored: the tool answers on and ends at the end of its input; the other
// two still stop it.
TEST(DevInvoke, AStopSignalIgnoredAtTheStartStaysIgnored) {
  orvane::testing::TempHome home;
  orvane::testing::DevInvokeProcess tool(orvane::testing::DevInvokeProcess::Errors::kRead, SIGHUP);
  ASSERT_TRUE(tool.running());
  const orvane::Json log_file = {{"ok", (home.app_data() / "desktop.log").string()}};
  // Answered: the tool runs, as it was started.
  ASSERT_EQ(tool.call("desktop_log_file", orvane::Json::object()), log_file);
  tool.signal(SIGHUP);
  EXPECT_EQ(tool.call("desktop_log_file", orvane::Json::object()), log_file);
  ASSERT_TRUE(tool.finish(orvane::testing::kStateBound));
  EXPECT_EQ(tool.exit_code(), 0);

  orvane::testing::DevInvokeProcess other(orvane::testing::DevInvokeProcess::Errors::kRead, SIGHUP);
  ASSERT_EQ(other.call("desktop_log_file", orvane::Json::object()), log_file);
  other.signal(SIGTERM);
  ASSERT_TRUE(other.wait_exit(kStopBound));
  EXPECT_EQ(other.exit_signal(), SIGTERM);
}

}  // namespace
