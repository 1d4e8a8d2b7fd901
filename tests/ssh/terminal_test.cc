// The SSH terminal against the test sshd, through its four command bodies and
// the events a front end would see.
#include "ssh/terminal.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "ssh/texts.h"
#include "support/spread_sizes.h"
#include "support/thread_waits.h"
#include "tcp_relay.h"
#include "terminal_rig.h"
#include "util/sha256.h"

namespace orvane::ssh {
namespace {

TEST_F(TerminalTest, ConnectsEchoesTypedInputAndStops) {
  start(request("  term-1 "));
  ASSERT_TRUE(events_.wait_status("term-1", "connected"));
  type("term-1", "echo orvane-$((40+2))\n");
  ASSERT_TRUE(events_.wait_output("term-1", "orvane-42"));
  EXPECT_EQ(stty_size("term-1", 1), "28 100");

  ASSERT_TRUE(stop_ssh_terminal(state_, " term-1").has_value());
  ASSERT_TRUE(events_.wait_status("term-1", "closed"));
  const auto events = events_.snapshot();
  std::vector<std::string> statuses;
  for (const auto& e : events) {
    if (e.name == texts::kEventTerminalStatus) statuses.push_back(e.payload.dump());
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{
                          R"({"id":"term-1","status":"connecting","message":"正在连接 SSH..."})",
                          R"({"id":"term-1","status":"connected","message":"SSH 终端已连接"})",
                          R"({"id":"term-1","status":"closed","message":"SSH 终端已断开"})",
                      }));
  auto after = write_ssh_terminal(state_, "term-1", b64("x"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(display_desktop_error(after.error()), texts::kTerminalNotConnected);

  const std::string log = testing::read_file(home_.app_data() / "desktop.log");
  EXPECT_NE(log.find("command start_ssh_terminal id=term-1 host=127.0.0.1"), std::string::npos) << log;
  EXPECT_NE(log.find("ssh_terminal start id=term-1 host=127.0.0.1 port=" + std::to_string(env_->port())),
            std::string::npos);
  EXPECT_NE(log.find("command stop_ssh_terminal id= term-1"), std::string::npos);
}

TEST_F(TerminalTest, RaisesSmallSizesAndFollowsResizes) {
  start(request("term-size", 10, 5));
  ASSERT_TRUE(events_.wait_status("term-size", "connected"));
  EXPECT_EQ(stty_size("term-size", 1), "8 20");
  ASSERT_TRUE(resize_ssh_terminal(state_, "term-size", 0, 0).has_value());
  EXPECT_EQ(stty_size("term-size", 2), "8 20");
  ASSERT_TRUE(resize_ssh_terminal(state_, "term-size", 132, 43).has_value());
  EXPECT_EQ(stty_size("term-size", 3), "43 132");
}

TEST_F(TerminalTest, AOneMegabytePasteArrivesWholeAndInOrder) {
  start(request("term-paste"));
  ASSERT_TRUE(events_.wait_status("term-paste", "connected"));
  // Raw mode, so the tty neither edits nor limits the line.
  type("term-paste", "stty raw -echo; echo RE\"\"ADY; head -c 1048576 | sha256sum; stty sane\n");
  ASSERT_TRUE(events_.wait_output("term-paste", "READY"));

  const std::string paste = paste_text(1048576);
  type("term-paste", paste);
  ASSERT_TRUE(events_.wait_output("term-paste", sha256_hex(paste) + "  -"));
}

TEST_F(TerminalTest, InputTypedWhileConnectingIsDeliveredInOrder) {
  start(request("term-early"));
  type("term-early", "echo ear");
  type("term-early", "ly-$((6*7))\n");
  ASSERT_TRUE(events_.wait_output("term-early", "early-42"));
  EXPECT_EQ(Events::statuses_of(events_.snapshot(), "term-early"),
            (std::vector<std::string>{"connecting", "connected"}));
}

TEST_F(TerminalTest, ShellExitClosesTheTerminalButKeepsItsEntry) {
  start(request("term-exit"));
  ASSERT_TRUE(events_.wait_status("term-exit", "connected"));
  type("term-exit", "exit\n");
  ASSERT_TRUE(events_.wait_status("term-exit", "closed"));

  auto write = write_ssh_terminal(state_, "term-exit", b64("ls\n"));
  ASSERT_FALSE(write.has_value());
  EXPECT_EQ(display_desktop_error(write.error()), texts::kTerminalInputClosed);
  auto resize = resize_ssh_terminal(state_, "term-exit", 80, 24);
  ASSERT_FALSE(resize.has_value());
  EXPECT_EQ(display_desktop_error(resize.error()), texts::kTerminalResizeClosed);

  ASSERT_TRUE(stop_ssh_terminal(state_, "term-exit").has_value());
  auto gone = write_ssh_terminal(state_, "term-exit", b64("ls\n"));
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(display_desktop_error(gone.error()), texts::kTerminalNotConnected);
}

TEST_F(TerminalTest, RejectsBadArguments) {
  struct Case {
    const char* name;
    std::expected<void, DesktopError> result;
    std::string error;
  };
  const Case cases[] = {
      {"blank id", start_ssh_terminal(events_.host, state_, request(" \t ")), texts::kTerminalIdRequired},
      {"unpadded input", write_ssh_terminal(state_, "nobody", "abc"),
       std::string(texts::kTerminalInputNotBase64) + "Invalid padding"},
      {"unknown id, write", write_ssh_terminal(state_, "nobody", ""), texts::kTerminalNotConnected},
      {"unknown id, resize", resize_ssh_terminal(state_, "nobody", 80, 24), texts::kTerminalNotConnected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.result.has_value());
    EXPECT_EQ(display_desktop_error(c.result.error()), c.error);
  }
  EXPECT_TRUE(stop_ssh_terminal(state_, "nobody").has_value());
  EXPECT_TRUE(events_.snapshot().empty());
}

TEST_F(TerminalTest, AFailedLoginEndsWithAnErrorStatus) {
  auto req = request("term-noauth");
  req.cfg.private_key.reset();  // no key, no password, empty ~/.ssh
  start(req);
  ASSERT_TRUE(events_.wait_status("term-noauth", "error"));
  const auto events = events_.snapshot();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["status"], "connecting");
  EXPECT_EQ(events[1].payload["message"], texts::kNoKeyNoPassword);
  EXPECT_NE(testing::read_file(home_.app_data() / "desktop.log")
                .find(std::string("ssh_terminal error id=term-noauth: ") + texts::kNoKeyNoPassword),
            std::string::npos);
}

TEST_F(TerminalTest, StartingTheSameIdAgainReplacesTheTerminal) {
  start(request("term-twice"));
  ASSERT_TRUE(events_.wait_status("term-twice", "connected"));
  type("term-twice", "echo fir\"\"st\n");
  ASSERT_TRUE(events_.wait_output("term-twice", "first"));

  start(request("term-twice"));
  ASSERT_TRUE(events_.wait_status("term-twice", "closed"));
  ASSERT_TRUE(events_.wait_status("term-twice", "connected", 2));
  type("term-twice", "echo seco\"\"nd\n");
  ASSERT_TRUE(events_.wait_output("term-twice", "second"));
}

// A terminal at its prompt sleeps until something happens: its shell's
// output, a command, a stop. It neither naps nor misses any of them.
TEST_F(TerminalTest, AnIdleTerminalSleepsUntilItIsToldSomething) {
  const auto known = testing::thread_waits();
  start(request("term-idle"));
  ASSERT_TRUE(events_.wait_status("term-idle", "connected"));
  type("term-idle", "echo RE\"\"ADY\n");
  ASSERT_TRUE(events_.wait_output("term-idle", "READY"));
  // The session's first keepalive goes out at the first idle pass; its
  // answer and the prompt come in meanwhile.
  std::this_thread::sleep_for(500ms);

  const auto from = testing::thread_waits();
  std::this_thread::sleep_for(2s);
  const long waits = testing::waits_of_new_threads(known, from, testing::thread_waits());
  // A thread that naps 8 ms at a time goes to sleep about 250 times in
  // these 2 s, and one that looks at the server's silence every second
  // twice; the terminal's thread sleeps on its channel and its queue, and
  // the connection's on the socket until the next keepalive 20 s away, so
  // not one of them wakes.
  EXPECT_LT(waits, 2);

  const auto typed = std::chrono::steady_clock::now();
  type("term-idle", "echo aw\"\"ake\n");
  ASSERT_TRUE(events_.wait_output("term-idle", "awake"));
  EXPECT_LT(std::chrono::steady_clock::now() - typed, 5s);
}

// A sleeping terminal still wakes for every keepalive: seen from the link
// between it and sshd, requests keep going out while nothing else does.
TEST_F(TerminalTest, AnIdleTerminalSendsItsKeepalivesOnTime) {
  testing::TcpRelay link(static_cast<uint16_t>(env_->port()));
  auto req = request("term-keepalive");
  req.cfg.port = link.port();
  AsyncSshTimings timings;
  timings.keepalive_interval = 2s;
  start(req, timings);
  ASSERT_TRUE(events_.wait_status("term-keepalive", "connected"));
  type("term-keepalive", "echo RE\"\"ADY\n");
  ASSERT_TRUE(events_.wait_output("term-keepalive", "READY"));

  // Two stretches of three seconds, each longer than an interval.
  for (int stretch = 0; stretch < 2; ++stretch) {
    SCOPED_TRACE("stretch " + std::to_string(stretch));
    const uint64_t sent = link.bytes_to_server();
    std::this_thread::sleep_for(3s);
    EXPECT_GT(link.bytes_to_server(), sent);
  }
  EXPECT_EQ(Events::statuses_of(events_.snapshot(), "term-keepalive"),
            (std::vector<std::string>{"connecting", "connected"}));
}

// Each way of telling a terminal to end wakes it from its sleep at once, not
// at its next keepalive 20 s later: Close alone, the stop flag alone, and the
// end of the queue's sending end (its handle dropped).
TEST_F(TerminalTest, EachWayOfEndingAnIdleTerminalWakesIt) {
  struct Case {
    const char* name;
    void (*end)(DesktopState& state, OwnedTerminal& terminal, const std::string& id);
  };
  const Case cases[] = {
      {"Close",
       [](DesktopState& state, OwnedTerminal&, const std::string& id) {
         auto terminals = state.ssh_terminals.lock();
         EXPECT_TRUE((**terminals).at(id)->sender.send(TerminalClose{}));
       }},
      {"stop flag", [](DesktopState&, OwnedTerminal& terminal, const std::string&) { terminal.set_stop_flag(); }},
      {"handle dropped",
       [](DesktopState& state, OwnedTerminal&, const std::string& id) { (**state.ssh_terminals.lock()).erase(id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("term-end ") + c.name;
    OwnedTerminal terminal(events_.host, state_, request(id), AsyncSshTimings{});
    ASSERT_TRUE(events_.wait_status(id, "connected"));
    type(id, "echo RE\"\"ADY\n");
    ASSERT_TRUE(events_.wait_output(id, "READY"));
    std::this_thread::sleep_for(300ms);

    c.end(state_, terminal, id);
    EXPECT_TRUE(terminal.ended_within(3s));
    EXPECT_EQ(Events::statuses_of(events_.snapshot(), id),
              (std::vector<std::string>{"connecting", "connected", "closed"}));
    (void)stop_ssh_terminal(state_, id);
  }
}

// Output that the connection took off the socket while the terminal was
// doing something else (writing input, a key re-exchange) must wake the
// terminal: one that slept through it would hold it back until its next
// timer. With the keepalive an hour away there is none, so every
// such stall shows as an answer that never comes within the 30 s wait. How
// fast the answers come is not this test's business: a loaded machine
// takes seconds for the largest.
TEST_F(TerminalTest, RoundTripsOfEverySizeEachWayNeverWaitForATimer) {
  AsyncSshTimings timings;
  timings.keepalive_interval = 3600s;
  start(request("term-trips"), timings);
  ASSERT_TRUE(events_.wait_status("term-trips", "connected"));
  // Each request: <k>, <up> and <down> as three numbers of eight digits,
  // then <up> bytes for the shell; each answer: their digest, <down> bytes,
  // and the round trip's marker. Raw mode, so that the tty passes every byte
  // as it is; head -c, which reads no byte beyond its count (the shell's
  // read would, in raw mode).
  type("term-trips",
       "stty raw -echo; echo RE\"\"ADY; while h=$(head -c 24); do head -c $((10#${h:8:8})) | sha256sum; "
       "head -c $((10#${h:16:8})) /dev/zero | tr '\\0' x; echo \" E:$((10#${h:0:8})):\"; done\n");
  ASSERT_TRUE(events_.wait_output("term-trips", "READY\n"));
  const std::string so_far = Events::output_of(events_.snapshot(), "term-trips");
  size_t seen = so_far.find("READY\n") + 6;

  // Requests and answers of up to 4 MiB outgrow a channel's 2 MiB window.
  uint64_t seed = 0;
  const auto trips = testing::random_round_trips(40, 4 << 20, &seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (size_t k = 0; k < trips.size(); ++k) {
    const size_t up = trips[k].up;
    const size_t down = trips[k].down;
    SCOPED_TRACE("round trip " + std::to_string(k) + ": " + std::to_string(up) + " bytes up, " +
                 std::to_string(down) + " down");
    const std::string request_bytes = paste_text(up);
    const std::string answer =
        sha256_hex(request_bytes) + "  -\n" + std::string(down, 'x') + " E:" + std::to_string(k) + ":\n";

    type("term-trips", fmt::format("{:08}{:08}{:08}", k, up, down));
    type("term-trips", request_bytes);
    const std::string got = events_.wait_output_range("term-trips", seen, answer.size(), kWait);
    ASSERT_EQ(got.size(), answer.size());
    ASSERT_TRUE(got == answer) << got.substr(0, 200);
    seen += answer.size();
  }
}

}  // namespace
}  // namespace orvane::ssh

