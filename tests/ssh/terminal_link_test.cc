// The SSH terminal over links that fast loopback never shows: slow, frozen
// and silent ones, and how a terminal ends while input or output is still
// under way on them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ssh/async_texts.h"
#include "ssh/terminal.h"
#include "ssh/texts.h"
#include "scripted_ssh_server.h"
#include "support/thread_waits.h"
#include "support/wait_until.h"
#include "tcp_relay.h"
#include "terminal_rig.h"
#include "util/sha256.h"

namespace orvane::ssh {
namespace {

TEST_F(TerminalTest, APeerThatGoesSilentEndsTheTerminal) {
  testing::TcpRelay relay(static_cast<uint16_t>(env_->port()));
  const std::string id = "term-dead";
  ASSERT_TRUE(start_connected(id, relay.port(), quick_silence_bounds()));
  relay.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(events_.wait_status(id, "error"));
  const auto seen = std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
  // The message states the silence as it was: the bound at least, and no
  // more than the time since the freeze and the keepalive interval before
  // it, in which the server's last answer came.
  const auto stated = testing::keepalive_timeout_seconds(events_.snapshot().back().payload["message"]);
  ASSERT_TRUE(stated.has_value()) << events_.snapshot().back().payload.dump();
  EXPECT_GE(*stated, 4.0);
  EXPECT_LE(*stated, seen + 2.0);
}

// A paste larger than the link takes leaves input waiting in the client for
// the socket. Whatever ends the terminal then (a stop, the shell exiting, the
// peer going silent), the teardown must not wait for the link to drain: the
// thread ends with "closed" within seconds.
TEST_F(TerminalTest, EndsWithinSecondsWhileAPasteIsStillGoingOut) {
  struct Case {
    const char* name;
    std::string shell;  // what the remote shell runs before the paste
    bool freeze;        // the peer goes silent once the paste is under way
    bool stop;          // stop_ssh_terminal; otherwise the shell exits by itself
  };
  const Case cases[] = {
      {"stopped", "cat >/dev/null", false, true},
      {"stopped, peer silent", "cat >/dev/null", true, true},
      {"shell exits", "head -c 16384 >/dev/null; exit", false, false},
  };
  constexpr auto kBound = 5s;
  const std::string paste = paste_text(4 * 1024 * 1024);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("term-slow ") + c.name;
    std::optional<OwnedTerminal> terminal;  // joined after the relay has gone
    testing::TcpRelay relay(static_cast<uint16_t>(env_->port()), {.bytes_per_second = 20000, .segment_bytes = 512});
    auto req = request(id);
    req.cfg.port = relay.port();
    terminal.emplace(events_.host, state_, req, AsyncSshTimings{});
    ASSERT_TRUE(events_.wait_status(id, "connected"));
    ASSERT_TRUE(run_when_ready(id, "stty raw -echo", c.shell));

    type(id, paste);
    std::this_thread::sleep_for(1500ms);  // the client's socket is full by now
    if (c.freeze) relay.freeze();
    if (c.stop) {
      ASSERT_TRUE(stop_ssh_terminal(state_, id).has_value());
    }

    EXPECT_TRUE(terminal->ended_within(kBound));
    EXPECT_EQ(Events::statuses_of(events_.snapshot(), id),
              (std::vector<std::string>{"connecting", "connected", "closed"}));
  }
}

// A paste over an uplink of 20 kB/s while the shell's output flows down at
// full speed, as when a tty echoes a paste or a command prints while it
// reads: the terminal writes input that the link takes piece by piece while
// window adjustments for the output have to go out as well. The paste
// reaches the remote side whole, the output the terminal, and the terminal
// stays connected until it is stopped. The link speeds up once the output is
// through, so that the rest of the paste takes seconds, not minutes.
//
// The reader reads lines without echo, where OpenSSH's server answers every
// write to the tty with an ignored packet as large as the write.
TEST_F(TerminalTest, APasteOverASlowUplinkArrivesWholeWhileOutputFlows) {
  testing::TcpRelay link(static_cast<uint16_t>(env_->port()), {.bytes_per_second = 20000, .segment_bytes = 1400});
  const std::string id = "term-uplink";
  ASSERT_TRUE(start_connected(id, link.port()));
  // 1.5 MB of output, for which window adjustments must go out three
  // times, while the paste is read.
  type(id,
       "stty -echo; (head -c 1500000 /dev/zero | tr '\\0' o; echo; echo OUT\"\"PUT-DONE) & "
       "head -c 4194304 | sha256sum; wait\n");
  const std::string paste = paste_lines(4u << 20);
  for (size_t off = 0; off < paste.size(); off += 256 * 1024) type(id, paste.substr(off, 256 * 1024));

  ASSERT_TRUE(events_.wait_output(id, "OUTPUT-DONE"));
  EXPECT_LT(link.bytes_to_server(), paste.size()) << "the paste was through before the output";
  link.set_upstream_rate(0);
  ASSERT_TRUE(events_.wait_output(id, sha256_hex(paste) + "  -"))
      << "statuses " << fmt::format("{}", fmt::join(Events::statuses_of(events_.snapshot(), id), ", "))
      << " (last: " << events_.snapshot().back().payload.dump() << ")"
      << "; " << link.bytes_to_server() << " bytes to the server; output ends in "
      << [&] {
           const std::string out = Events::output_of(events_.snapshot(), id);
           return out.substr(out.size() - std::min<size_t>(out.size(), 300));
         }();
  EXPECT_EQ(Events::statuses_of(events_.snapshot(), id), (std::vector<std::string>{"connecting", "connected"}));
}

// A paste over an uplink of 5 kB/s to a program that reads it in character
// mode and prints nothing (a tty that reads lines without echo would make
// the server answer each write): the server sends nothing for as long as
// the paste trickles out, and a keepalive request waits behind the input
// already handed to the socket, which takes the link seconds. A link that
// takes bytes is alive all the same: the terminal outlasts its silence
// bounds (a keepalive every 2 s, gone after one unanswered), which end a
// frozen link in 4 s (APeerThatGoesSilentEndsTheTerminal).
TEST_F(TerminalTest, APasteOverALinkThatDrainsSlowlyIsNoSilentPeer) {
  testing::TcpRelay link(static_cast<uint16_t>(env_->port()), {.bytes_per_second = 5000, .segment_bytes = 1400});
  const std::string id = "term-trickle";
  ASSERT_TRUE(start_connected(id, link.port(), quick_silence_bounds()));
  ASSERT_TRUE(run_when_ready(id, "stty -echo -icanon", "cat >/dev/null"));
  type(id, paste_text(1 << 20));

  // Three times the bounds: the point of the test.
  std::this_thread::sleep_for(12s);
  EXPECT_GT(link.bytes_to_server(), 40000u);
  EXPECT_EQ(Events::statuses_of(events_.snapshot(), id),
            (std::vector<std::string>{"connecting", "connected"}));
}

// A keepalive request that falls due during a paste goes out only once
// libssh has handed the socket what it held of the paste: the watchdog
// counts the bytes ahead of the request as the link's doing, and knows
// where the request stands in the stream only from what the socket has
// taken. Here the terminal hands libssh 16 KiB of the paste at a time, which
// an uplink of 3 kB/s takes seconds to carry, and the server, whose host
// acknowledges our bytes steadily as they cross, says nothing to the paste
// but answers each request the moment it arrives. A request sent while
// libssh still held bytes of the paste would wait behind them, and be
// counted from where the socket's bytes ended: the held bytes would not
// count as hearing from the server, which would look silent for the
// seconds they take (up to 5.5 s), past its bound of 3 s. The link carries
// 40 kB (13 s) meanwhile. The bound leaves a busy machine two seconds to
// carry the answer once the request has crossed: the watchdog can date the
// last bytes ahead of a request only as late as its previous look, up to
// an interval before.
TEST_F(TerminalTest, AKeepaliveRequestDuringAPasteWaitsForWhatLibsshHolds) {
  AsyncSshTimings timings;
  timings.keepalive_interval = 1s;
  timings.max_unanswered_keepalives = 2;
  testing::TcpRelay link(static_cast<uint16_t>(env_->port()),
                         {.bytes_per_second = 3000, .segment_bytes = 512, .steady_acks = true});
  const std::string id = "term-held-paste";
  ASSERT_TRUE(start_connected(id, link.port(), timings));
  ASSERT_TRUE(run_when_ready(id, "stty -echo -icanon", "cat >/dev/null"));
  const uint64_t before = link.bytes_to_server();
  type(id, paste_text(1 << 20));

  const auto connected = [&] { return Events::statuses_of(events_.snapshot(), id).size() == 2; };
  ASSERT_TRUE(testing::wait_until([&] { return !connected() || link.bytes_to_server() > before + 40000; }, 60s));
  EXPECT_EQ(Events::statuses_of(events_.snapshot(), id), (std::vector<std::string>{"connecting", "connected"}))
      << events_.snapshot().back().payload.dump();
  EXPECT_LT(link.bytes_to_server(), before + (1u << 20)) << "the paste was through before the end";
}

// A stop ends a terminal within two seconds at every stage of its life,
// whatever its link does meanwhile, and always as "closed": while it
// connects to a host that takes the connection and says nothing; once
// logged in, while the server leaves the request for the shell's channel
// unanswered; and during a paste that the link, frozen, no longer takes.
// Nothing the terminal waits for then ever comes but the silence bound, 80 s
// away.
TEST_F(TerminalTest, AStopEndsTheTerminalAtEveryStageWhateverTheLinkDoes) {
  constexpr auto kBound = 2s;
  {
    SCOPED_TRACE("connecting");
    testing::SilentListener silent;
    auto req = request("term-stop-connecting");
    req.cfg.port = silent.port();
    OwnedTerminal terminal(events_.host, state_, req, AsyncSshTimings{});
    ASSERT_TRUE(events_.wait_status(req.id, "connecting"));
    ASSERT_TRUE(stop_ssh_terminal(state_, req.id).has_value());
    EXPECT_TRUE(terminal.ended_within(kBound));
    EXPECT_EQ(Events::statuses_of(events_.snapshot(), req.id), (std::vector<std::string>{"connecting", "closed"}));
  }
  {
    SCOPED_TRACE("logged in, no channel yet");
    testing::ScriptedSshServer server({.answer_channel_open = false});
    auto req = request("term-stop-login");
    req.cfg.port = server.port();
    OwnedTerminal terminal(events_.host, state_, req, AsyncSshTimings{});
    ASSERT_TRUE(server.wait_for_channel_request(kWait));
    ASSERT_TRUE(stop_ssh_terminal(state_, req.id).has_value());
    EXPECT_TRUE(terminal.ended_within(kBound));
    EXPECT_EQ(Events::statuses_of(events_.snapshot(), req.id), (std::vector<std::string>{"connecting", "closed"}));
  }
  {
    SCOPED_TRACE("a paste under way, the link frozen");
    std::optional<OwnedTerminal> terminal;  // joined after the relay has gone
    testing::TcpRelay relay(static_cast<uint16_t>(env_->port()), {.bytes_per_second = 20000, .segment_bytes = 512});
    auto req = request("term-stop-paste");
    req.cfg.port = relay.port();
    terminal.emplace(events_.host, state_, req, AsyncSshTimings{});
    ASSERT_TRUE(events_.wait_status(req.id, "connected"));
    ASSERT_TRUE(run_when_ready(req.id, "stty raw -echo", "cat >/dev/null"));
    const uint64_t before = relay.bytes_to_server();
    type(req.id, paste_text(4 << 20));
    // A second of the paste has gone through; the rest waits in the client.
    ASSERT_TRUE(testing::wait_until([&] { return relay.bytes_to_server() > before + 20000; }, kWait));
    relay.freeze();
    ASSERT_TRUE(stop_ssh_terminal(state_, req.id).has_value());
    EXPECT_TRUE(terminal->ended_within(kBound));
    EXPECT_EQ(Events::statuses_of(events_.snapshot(), req.id),
              (std::vector<std::string>{"connecting", "connected", "closed"}));
  }
}

// While a paste goes out over a slow link, no thread of the terminal or its
// connection ever sleeps in a send waiting for the link to take bytes: for
// as long as one did, the connection would read nothing the server sends,
// and run no keepalive, resize or stop. (A blocking send of what libssh had
// gathered held the connection's thread for seconds at a time at 20 kB/s.)
TEST_F(TerminalTest, APasteOverASlowLinkNeverHoldsAThreadInASend) {
  testing::TcpRelay link(static_cast<uint16_t>(env_->port()), {.bytes_per_second = 20000, .segment_bytes = 512});
  const std::string id = "term-no-send-wait";
  ASSERT_TRUE(start_connected(id, link.port()));
  ASSERT_TRUE(run_when_ready(id, "stty raw -echo", "cat >/dev/null"));
  const uint64_t before = link.bytes_to_server();
  type(id, paste_text(4 << 20));
  ASSERT_TRUE(testing::wait_until([&] { return link.bytes_to_server() > before + 20000; }, kWait));

  // Three seconds of the paste, looked at every few milliseconds.
  int looks = 0;
  int waiting = 0;
  for (const auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end; ++looks) {
    if (testing::threads_waiting_in_send() > 0) ++waiting;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(waiting, 0) << "of " << looks << " looks";
  EXPECT_LT(link.bytes_to_server(), before + (4u << 20)) << "the paste was through before the looks ended";
}

// The shell exits while a paste is still arriving, and its last output,
// more than the terminal reads in one go, is still unread when the server
// closes the channel. The input that can no longer reach the shell is
// dropped; every line of the output is shown, to the last; and the
// terminal ends "closed", not with an error.
TEST_F(TerminalTest, AShellThatExitsDuringAPasteShowsAllItsOutputAndEndsClosed) {
  // A link fast enough that the paste flows while the shell reads it, slow
  // enough that much of it is still to come when the shell exits.
  testing::TcpRelay link(static_cast<uint16_t>(env_->port()), {.bytes_per_second = 1'000'000, .segment_bytes = 1400});
  const std::string id = "term-exit-paste";
  const std::string paste = paste_text(8 << 20);
  ASSERT_TRUE(start_connected(id, link.port()));
  // The reader takes a megabyte of the paste, a second of it, then the shell
  // prints about 1.9 MB and exits.
  ASSERT_TRUE(run_when_ready(id, "stty raw -echo",
                             "head -c 1000000 >/dev/null; seq 1 280000; echo LAST-\"\"LINE; exit"));
  type(id, paste);

  ASSERT_TRUE(events_.wait([&](const auto& ev) {
    const auto s = Events::statuses_of(ev, id);
    return std::find_if(s.begin(), s.end(), [](const auto& x) { return x == "closed" || x == "error"; }) != s.end();
  }));
  const auto events = events_.snapshot();
  EXPECT_EQ(Events::statuses_of(events, id), (std::vector<std::string>{"connecting", "connected", "closed"}))
      << events.back().payload.dump();
  const std::string out = Events::output_of(events, id);
  EXPECT_NE(out.find("\n279999\n280000\nLAST-LINE"), std::string::npos)
      << "output ends in " << out.substr(out.size() - std::min<size_t>(out.size(), 200));
  EXPECT_LT(link.bytes_to_server(), 8u << 20) << "the paste was through before the shell exited";
}

// A link that dies while a paste goes out is found within the silence bound
// and one keepalive interval (here 4 s and 1 s), however long the paste has
// trickled out before, and the message states the silence it kept.
TEST_F(TerminalTest, ALinkThatDiesDuringAPasteIsFoundWithinTheBoundAndOneInterval) {
  AsyncSshTimings timings;
  timings.keepalive_interval = 1s;
  timings.max_unanswered_keepalives = 3;
  testing::TcpRelay link(static_cast<uint16_t>(env_->port()), {.bytes_per_second = 20000, .segment_bytes = 1400});
  const std::string id = "term-dies";
  ASSERT_TRUE(start_connected(id, link.port(), timings));
  // Read in character mode without echo: the server says nothing while the
  // paste trickles out.
  ASSERT_TRUE(run_when_ready(id, "stty -echo -icanon", "cat >/dev/null"));
  const uint64_t before = link.bytes_to_server();
  type(id, paste_text(1 << 20));
  // Longer than the bound: only the acknowledgements keep the server alive.
  ASSERT_TRUE(testing::wait_until([&] { return link.bytes_to_server() > before + 120000; }, kWait));
  ASSERT_EQ(Events::statuses_of(events_.snapshot(), id), (std::vector<std::string>{"connecting", "connected"}));

  link.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(events_.wait_status(id, "error"));
  const double seen = std::chrono::duration<double>(std::chrono::steady_clock::now() - frozen).count();
  // 4 s and one interval, and a second for a loaded machine's late wake-ups.
  EXPECT_LE(seen, 6.0);
  const auto stated = testing::keepalive_timeout_seconds(events_.snapshot().back().payload["message"]);
  ASSERT_TRUE(stated.has_value()) << events_.snapshot().back().payload.dump();
  EXPECT_GE(*stated, 4.0);
  // The silence may have begun before the freeze: a keepalive request that
  // the server's host had taken in but the server had not yet answered
  // (behind the paste, on a loaded machine, that took 1.7 s) is no answer.
  // Counted from the server's last output, before the paste, it would be
  // longer by the 6 s the paste trickled out before the freeze.
  EXPECT_LE(*stated, seen + 3.0);
}

// A resize made while a paste goes out over a 20 kB/s link reaches the shell
// within seconds: what the terminal hands the link ahead of it is a few
// dozen kilobytes, not the hundreds a kernel's send buffer grows to behind
// a slow link. The program that reads the paste reports each new size.
TEST_F(TerminalTest, AResizeDuringAPasteReachesTheShellWithinSeconds) {
  testing::TcpRelay link(static_cast<uint16_t>(env_->port()), {.bytes_per_second = 20000, .segment_bytes = 1400});
  const std::string id = "term-resize-paste";
  ASSERT_TRUE(start_connected(id, link.port()));
  type(id,
       "stty raw -echo; python3 -c 'import os,signal;"
       "signal.signal(signal.SIGWINCH,lambda s,f:os.write(1,b\"SIZE %d %d\\r\\n\"%os.get_terminal_size(0)[::-1]));"
       "os.write(1,b\"RE\"+b\"ADY\\r\\n\");exec(\"while os.read(0,65536):pass\")'; stty sane\n");
  ASSERT_TRUE(events_.wait_output(id, "READY"));
  const uint64_t before = link.bytes_to_server();
  type(id, paste_text(2 << 20));
  // Three seconds into the paste.
  ASSERT_TRUE(testing::wait_until([&] { return link.bytes_to_server() > before + 60000; }, kWait));

  const auto resized = std::chrono::steady_clock::now();
  ASSERT_TRUE(resize_ssh_terminal(state_, id, 132, 43).has_value());
  ASSERT_TRUE(events_.wait_output(id, "SIZE 43 132"));
  EXPECT_LT(std::chrono::steady_clock::now() - resized, 5s);
  EXPECT_LT(link.bytes_to_server(), before + (2u << 20)) << "the paste was through before the resize";
}

// A server may send a terminal packets far larger than the 32 KiB every
// client must take (OpenSSH answers each write to a tty that reads lines
// without echo with an ignored packet as large as the write, up to the
// channel's 2 MiB window): one of 1 MiB leaves the terminal connected and
// what follows it shown.
TEST_F(TerminalTest, AnIgnoredPacketOfAMegabyteLeavesTheTerminalConnected) {
  testing::ScriptedSshServer server({.ignore_bytes = 1 << 20, .output = "AFTER-THE-BURST\r\n"});
  auto req = request("term-burst");
  req.cfg.port = server.port();
  start(req);
  // The output, or the terminal's end, whichever comes first.
  ASSERT_TRUE(events_.wait([&](const auto& ev) {
    return Events::output_of(ev, req.id).find("AFTER-THE-BURST") != std::string::npos ||
           Events::statuses_of(ev, req.id).size() > 2;
  }));
  const auto events = events_.snapshot();
  EXPECT_NE(Events::output_of(events, req.id).find("AFTER-THE-BURST"), std::string::npos);
  EXPECT_EQ(Events::statuses_of(events, req.id), (std::vector<std::string>{"connecting", "connected"}))
      << events.back().payload.dump();
}

}  // namespace
}  // namespace orvane::ssh

