// The terminal commands through the real orvane-dev-invoke binary in its
// --stdin mode: one process, calls answered line by line, events on stderr,
// as the front end's bridge would see them.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "launch/dev_invoke_process.h"
#include "remote_fs/texts.h"
#include "ssh/texts.h"
#include "ssh_test_util.h"
#include "support/printable_text.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "tcp_relay.h"
#include "util/json.h"

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;

using testing::DevInvokeProcess;

std::vector<std::string> statuses(const std::vector<DevInvokeProcess::Event>& events, const std::string& id) {
  return testing::terminal_statuses(events, id);
}

std::string output(const std::vector<DevInvokeProcess::Event>& events, const std::string& id) {
  return testing::terminal_output(events, id);
}

// A wait on the events for terminal `id`'s last status to be `status`.
auto last_status_is(const std::string& id, const std::string& status) {
  return [id, status](const std::vector<DevInvokeProcess::Event>& events) {
    const auto s = statuses(events, id);
    return !s.empty() && s.back() == status;
  };
}

TEST(DevInvokeTerminal, DrivesATerminalThroughTheBridge) {
  testing::TempHome home;
  ORVANE_REQUIRE_SSHD(env);
  const Json cfg = remote_config_to_json(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  const Json ok = {{"ok", nullptr}};
  DevInvokeProcess tool;

  // Input sent before the connection is up waits for the shell.
  EXPECT_EQ(tool.call("start_ssh_terminal", {{"req", {{"id", "dev-term"}, {"cfg", cfg}, {"cols", 10}, {"rows", 5}}}}),
            ok);
  EXPECT_EQ(tool.call("write_ssh_terminal", {{"id", "dev-term"}, {"data", base64_encode("stty size; exit\n")}}), ok);
  ASSERT_TRUE(tool.wait_for_events(last_status_is("dev-term", "closed")));
  EXPECT_EQ(statuses(tool.events(), "dev-term"), (std::vector<std::string>{"connecting", "connected", "closed"}));
  EXPECT_NE(output(tool.events(), "dev-term").find("8 20"), std::string::npos) << output(tool.events(), "dev-term");

  const std::vector<std::pair<std::pair<std::string, Json>, Json>> calls = {
      {{"write_ssh_terminal", {{"id", "dev-term"}, {"data", "YQ=="}}}, {{"error", texts::kTerminalInputClosed}}},
      {{"stop_ssh_terminal", {{"id", "dev-term"}}}, ok},
      {{"write_ssh_terminal", {{"id", "dev-term"}, {"data", "YQ=="}}}, {{"error", texts::kTerminalNotConnected}}},
      {{"write_ssh_terminal", {{"id", "dev-term"}, {"data", "abc"}}},
       {{"error", std::string(texts::kTerminalInputNotBase64) + "Invalid padding"}}},
      {{"resize_ssh_terminal", {{"id", "dev-term"}, {"cols", 80}}},
       {{"error",
         "invalid args `rows` for command `resize_ssh_terminal`: command resize_ssh_terminal missing required key "
         "rows"}}},
      {{"start_ssh_terminal", {{"req", {{"id", "  "}, {"cfg", cfg}}}}}, {{"error", texts::kTerminalIdRequired}}},
  };
  for (const auto& [request, answer] : calls) {
    SCOPED_TRACE(request.first + " " + request.second.dump());
    EXPECT_EQ(tool.call(request.first, request.second), answer);
  }

  // The array form of the request; no key and no password: an error status.
  Json no_auth = cfg;
  no_auth["privateKey"] = nullptr;
  EXPECT_EQ(tool.call("start_ssh_terminal", {{"req", Json::array({"dev-arr", no_auth, nullptr, nullptr})}}), ok);
  ASSERT_TRUE(tool.wait_for_events([](const auto& ev) { return statuses(ev, "dev-arr").size() == 2; }));
  EXPECT_EQ(statuses(tool.events(), "dev-arr"), (std::vector<std::string>{"connecting", "error"}));
  EXPECT_EQ(tool.events().back().payload["message"], texts::kNoKeyNoPassword);

  ASSERT_TRUE(tool.finish(testing::kStateBound));
  EXPECT_EQ(tool.exit_code(), 0);
}

// When its input ends, the tool stops a live terminal and joins its thread
// before the host it reports to goes away: the last status still arrives and
// the process exits cleanly, promptly.
TEST(DevInvokeTerminal, EndOfInputStopsALiveTerminalFirst) {
  testing::TempHome home;
  ORVANE_REQUIRE_SSHD(env);
  const Json cfg = remote_config_to_json(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  DevInvokeProcess tool;
  ASSERT_EQ(tool.call("start_ssh_terminal", {{"req", {{"id", "live"}, {"cfg", cfg}}}}), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(tool.wait_for_events(last_status_is("live", "connected")));
  // Keep output flowing while the input ends.
  EXPECT_EQ(tool.call("write_ssh_terminal", {{"id", "live"}, {"data", base64_encode("while :; do echo tick; sleep 0.05; done\n")}}),
            (Json{{"ok", nullptr}}));

  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(tool.finish(testing::kStateBound));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_EQ(tool.exit_code(), 0);
  EXPECT_TRUE(last_status_is("live", "closed")(tool.events())) << "the terminal was not stopped before the tool ended";
}

// A stop sent through the tool while a paste of 4 MiB waits on a link that
// has frozen ends the terminal "closed" within two seconds, as the same stop
// does inside the program (terminal_link_test.cc), and is answered at once:
// also while another call, a listing through the same frozen link, waits for
// an answer that does not come. The tool reads on while that call runs, and
// its answers, out of order, carry the ids of their requests.
TEST(DevInvokeTerminal, AStopDuringAFrozenPasteEndsTheTerminalWithinTwoSecondsWhileAnotherCallWaits) {
  testing::TempHome home;
  ORVANE_REQUIRE_SSHD(env);
  testing::TcpRelay relay(static_cast<uint16_t>(env.port()), {.bytes_per_second = 20000, .segment_bytes = 512});
  Json cfg = remote_config_to_json(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  cfg["port"] = relay.port();
  const std::string id = "paste";
  const Json ok = {{"ok", nullptr}};
  DevInvokeProcess tool;
  auto type = [&](const std::string& text) {
    return tool.call("write_ssh_terminal", {{"id", id}, {"data", base64_encode(text)}});
  };
  ASSERT_EQ(tool.call("start_ssh_terminal", {{"req", {{"id", id}, {"cfg", cfg}}}}), ok);
  ASSERT_TRUE(tool.wait_for_events(last_status_is(id, "connected")));
  ASSERT_EQ(type("stty raw -echo; echo RE\"\"ADY; cat >/dev/null\n"), ok);
  ASSERT_TRUE(tool.wait_for_events(
      [&](const auto& events) { return output(events, id).find("READY") != std::string::npos; }));

  const uint64_t before = relay.bytes_to_server();
  ASSERT_EQ(type(testing::printable_text(4 << 20)), ok);
  // A second of the paste has gone through; the rest waits in the client.
  ASSERT_TRUE(testing::wait_until([&] { return relay.bytes_to_server() > before + 20000; }));
  relay.freeze();
  // The listing registers its cancel token before it connects.
  ASSERT_TRUE(tool.request("remote_fs_list_v2", {{"cfg", cfg}, {"path", "~"}, {"cancelTokenId", 9}}, "list"));
  ASSERT_TRUE(testing::wait_until([&] { return relay.connections() == 2; }));

  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(tool.request("stop_ssh_terminal", {{"id", id}}, 2));
  const bool closed = tool.wait_for_events(last_status_is(id, "closed"), 2s);
  EXPECT_TRUE(closed) << "not closed after "
                      << std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count() << " s";
  EXPECT_EQ(tool.answer(testing::kStateBound), (Json{{"id", 2}, {"ok", nullptr}}));
  EXPECT_EQ(statuses(tool.events(), id), (std::vector<std::string>{"connecting", "connected", "closed"}));

  // The listing ends when it is cancelled, whichever answer comes first.
  ASSERT_TRUE(tool.request("remote_fs_cancel", {{"cancelTokenId", 9}}, "cancel"));
  std::map<std::string, Json> answers;
  for (int i = 0; i < 2; ++i) {
    const Json answer = tool.answer(testing::kStateBound);
    ASSERT_TRUE(answer.is_object() && answer.contains("id")) << answer.dump();
    answers[answer["id"].get<std::string>()] = answer;
  }
  EXPECT_EQ(answers["list"], (Json{{"id", "list"}, {"error", remote_fs::texts::kCancelled}}));
  EXPECT_EQ(answers["cancel"], (Json{{"id", "cancel"}, {"ok", nullptr}}));
  ASSERT_TRUE(tool.finish(testing::kStateBound));
  EXPECT_EQ(tool.exit_code(), 0);
}

// SIGTERM ends the tool within the program's 5 s bound while a terminal
// prints far more than its caller reads, and the caller reads neither the
// answers nor the events: the terminal's thread, held up by the events it
// cannot hand on, lets go at the shutdown, which stops and joins it in time.
// (The thread used to sit in a write to the full error output, so the
// shutdown gave up on it after the bound and said so in desktop.log.)
TEST(DevInvokeTerminal, SigtermEndsTheToolWhileATerminalPrintsAndNothingIsRead) {
  testing::TempHome home;
  ORVANE_REQUIRE_SSHD(env);
  const Json cfg = remote_config_to_json(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  DevInvokeProcess tool(DevInvokeProcess::Errors::kUnread);
  // Input sent before the connection is up waits for the shell.
  ASSERT_TRUE(tool.request("start_ssh_terminal", {{"req", {{"id", "flood"}, {"cfg", cfg}}}}));
  ASSERT_TRUE(tool.request("write_ssh_terminal",
                           {{"id", "flood"}, {"data", base64_encode("head -c 30000000 /dev/zero | base64\n")}}));
  ASSERT_TRUE(tool.errors_backed_up(testing::kStateBound)) << "the terminal's output did not reach the error output";

  const auto sent = std::chrono::steady_clock::now();
  tool.signal(SIGTERM);
  const bool ended = tool.wait_exit(5s);
  ASSERT_TRUE(ended) << "the tool did not end";
  EXPECT_EQ(tool.exit_signal(), SIGTERM);
  const std::string log = testing::read_log(home);
  EXPECT_EQ(log.find("shutdown: some work did not end in time"), std::string::npos)
      << "ended after " << std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count() << " s; "
      << log;
}

// The resident memory of process `pid` in KiB, 0 when it cannot be read.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// The tool lives as long as its caller and passes each event on as it comes:
// a terminal that prints tens of megabytes leaves its memory where it was,
// where the tool used to keep every event it had passed on.
TEST(DevInvokeTerminal, ATerminalThatPrintsMuchLeavesTheToolsMemoryAsItWas) {
  testing::TempHome home;
  ORVANE_REQUIRE_SSHD(env);
  // Under AddressSanitizer freed memory waits in a quarantine of hundreds of
  // megabytes before it is used again; the tool gets none, so that what it
  // holds shows.
  const char* asan = std::getenv("ASAN_OPTIONS");
  testing::ScopedEnv no_quarantine("ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : std::string()) +
                                                       "quarantine_size_mb=0");
  const Json cfg = remote_config_to_json(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  DevInvokeProcess tool;
  ASSERT_EQ(tool.call("start_ssh_terminal", {{"req", {{"id", "much"}, {"cfg", cfg}}}}), (Json{{"ok", nullptr}}));
  ASSERT_TRUE(tool.wait_for_events(last_status_is("much", "connected")));
  // A first burst, so that what one burst needs is counted in the start.
  ASSERT_EQ(tool.call("write_ssh_terminal", {{"id", "much"}, {"data", base64_encode("head -c 3000000 /dev/zero | base64\n")}}),
            (Json{{"ok", nullptr}}));
  const long start_kib = resident_kib(tool.pid());
  ASSERT_GT(start_kib, 0);

  // The base64 text of 8 MiB: the events kept would show several times over
  // (the tool grew by 24 MiB when it kept them; now by about 2 MiB, and by
  // up to 6 MiB under AddressSanitizer, whose allocator keeps more), yet a
  // machine loaded with other work, where every hand-off through the
  // terminal waits for the scheduler, prints it within the bound (24 MiB
  // took over 300 s beside six busy loops).
  constexpr long kPrintedKib = 8 * 1024 * 4 / 3;
  ASSERT_EQ(tool.call("write_ssh_terminal",
                      {{"id", "much"}, {"data", base64_encode("head -c 8388608 /dev/zero | base64; exit\n")}}),
            (Json{{"ok", nullptr}}));
  ASSERT_TRUE(tool.wait_for_events(last_status_is("much", "closed"), 300s)) << "the terminal did not end";
  const long end_kib = resident_kib(tool.pid());
  EXPECT_LT(end_kib - start_kib, kPrintedKib) << start_kib << " KiB before, " << end_kib << " KiB after";
  ASSERT_TRUE(tool.finish(testing::kStateBound));
}

}  // namespace
}  // namespace orvane::ssh
