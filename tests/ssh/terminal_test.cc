// The SSH terminal against the test sshd, through its four command bodies and
// the events a front end would see.
#include "ssh/terminal.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "lib/headless_host.h"
#include "ssh/async_texts.h"
#include "ssh/texts.h"
#include "ssh_test_util.h"
#include "support/spread_sizes.h"
#include "support/temp_home.h"
#include "support/thread_waits.h"
#include "tcp_relay.h"
#include "util/sha256.h"

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

// Collects the events of a HeadlessHost and lets a test wait for them.
class Events {
 public:
  Events() {
    host.on_event = [this](const HeadlessHost::Event& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
      if (e.name == texts::kEventTerminalOutput) {
        const auto bytes = base64_decode(e.payload["data"].get<std::string>()).value();
        outputs_[e.payload["id"].get<std::string>()].append(bytes.begin(), bytes.end());
      }
      cv_.notify_all();
    };
  }

  // Waits until `done` holds for the events so far.
  template <class Pred>
  bool wait(Pred done, std::chrono::seconds timeout = kWait) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return done(events_); });
  }

  static std::string output_of(const std::vector<HeadlessHost::Event>& events, const std::string& id) {
    return testing::terminal_output(events, id);
  }
  static std::vector<std::string> statuses_of(const std::vector<HeadlessHost::Event>& events, const std::string& id) {
    return testing::terminal_statuses(events, id);
  }

  // Looks only at what came since the last look: a test that streams
  // megabytes wakes here thousands of times, and decoding every event anew
  // each time held the terminal's events back for seconds on a loaded
  // machine.
  bool wait_output(const std::string& id, const std::string& needle) {
    size_t from = 0;
    return wait([&](const auto&) {
      const std::string& out = outputs_[id];
      if (out.find(needle, from) != std::string::npos) return true;
      from = out.size() >= needle.size() ? out.size() - needle.size() + 1 : 0;
      return false;
    });
  }
  bool wait_output_regex(const std::string& id, const std::regex& re, std::smatch* m) {
    std::string out;
    const bool ok = wait([&](const auto&) {
      out = outputs_[id];
      return std::regex_search(out, re);
    });
    if (ok) {
      static std::string kept;
      kept = out;
      std::regex_search(kept, *m, re);
    }
    return ok;
  }
  // Waits for the n-th status event `status` of `id`.
  bool wait_status(const std::string& id, const std::string& status, size_t n = 1) {
    return wait([&](const auto& ev) {
      const auto s = statuses_of(ev, id);
      return static_cast<size_t>(std::count(s.begin(), s.end(), status)) >= n;
    });
  }
  std::vector<HeadlessHost::Event> snapshot() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The `size` bytes of output of `id` from offset `from` on, once there
  // (fewer when `timeout` passes first). For output too long to gather from
  // the events at every wake-up.
  std::string wait_output_range(const std::string& id, size_t from, size_t size, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return outputs_[id].size() >= from + size; });
    const std::string& out = outputs_[id];
    return from < out.size() ? out.substr(from, size) : "";
  }

  HeadlessHost host;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<HeadlessHost::Event> events_;
  std::map<std::string, std::string> outputs_;  // decoded output by id
};

std::string b64(std::string_view s) { return base64_encode(s); }

// `size` bytes of printable text that a raw tty passes unchanged.
std::string paste_text(size_t size) {
  std::string paste(size, '\0');
  uint32_t x = 12345;
  for (char& c : paste) {
    x = x * 1103515245u + 12345u;
    c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;"[(x >> 16) % 66];
  }
  return paste;
}

// 64-byte lines of text, `size` bytes in all.
std::string paste_lines(size_t size) {
  std::string paste;
  for (int line = 0; paste.size() < size; ++line) paste += fmt::format("{:063}\n", line);
  paste.resize(size);
  return paste;
}

// Bounds that take a server for gone after 4 s of silence: a keepalive
// every 2 s, one left unanswered.
AsyncSshTimings quick_silence_bounds() {
  AsyncSshTimings t;
  t.keepalive_interval = 2s;
  t.max_unanswered_keepalives = 1;
  return t;
}

// A terminal whose body runs on a thread of the test instead of a detached
// one, registered under its id as start_ssh_terminal registers it, so that a
// test sees when the body returns. The thread is stopped and joined on
// destruction.
class OwnedTerminal {
 public:
  OwnedTerminal(Host& host, DesktopState& state, const SshTerminalStartRequest& req, const AsyncSshTimings& timings)
      : stop_(std::make_shared<TerminalStopFlag>()), ended_(done_.get_future()) {
    auto [sender, receiver] = make_terminal_queue();
    {
      auto terminals = state.ssh_terminals.lock();
      (**terminals)[req.id] = std::make_shared<SshTerminalHandle>(SshTerminalHandle{std::move(sender), stop_});
    }
    thread_ = std::thread([this, &host, req, timings, rx = std::move(receiver)]() mutable {
      run_ssh_terminal(req.id, req.cfg, 100, 28, std::move(rx), stop_, host, timings);
      done_.set_value();
    });
  }
  ~OwnedTerminal() {
    stop_->set();
    thread_.join();
  }
  OwnedTerminal(const OwnedTerminal&) = delete;
  OwnedTerminal& operator=(const OwnedTerminal&) = delete;

  // Sets the stop flag, and does nothing else.
  void set_stop_flag() { stop_->set(); }

  // True once the body has returned.
  bool ended_within(std::chrono::milliseconds bound) {
    return ended_.wait_for(bound) == std::future_status::ready;
  }

 private:
  std::shared_ptr<TerminalStopFlag> stop_;
  std::promise<void> done_;
  std::future<void> ended_;
  std::thread thread_;
};

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = testing::load_sshd_env();
    if (!env_) GTEST_FAIL() << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
  }
  void TearDown() override {
    // Let every terminal of the test end before the host goes away.
    for (const auto& id : started_) {
      (void)stop_ssh_terminal(state_, id);
      events_.wait([&](const auto& ev) {
        const auto s = Events::statuses_of(ev, id);
        return std::count(s.begin(), s.end(), "closed") + std::count(s.begin(), s.end(), "error") >=
               std::count(s.begin(), s.end(), "connecting");
      });
    }
  }

  SshTerminalStartRequest request(const std::string& id, std::optional<uint32_t> cols = std::nullopt,
                                  std::optional<uint32_t> rows = std::nullopt) {
    return {id, testing::sshd_config(*env_, std::nullopt, env_->get("SSH_KEY_ED25519")), cols, rows};
  }
  void start(const SshTerminalStartRequest& req, const AsyncSshTimings& timings = {}) {
    auto r = start_ssh_terminal(events_.host, state_, req, timings);
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    started_.push_back(std::string(req.id));
  }
  void type(const std::string& id, std::string_view text) {
    auto r = write_ssh_terminal(state_, id, b64(text));
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  }
  // Runs `stty size` and returns "rows cols".
  std::string stty_size(const std::string& id, int round) {
    const std::string marker = "SZ" + std::to_string(round);
    type(id, "stty size; echo " + marker.substr(0, 1) + "\"\"" + marker.substr(1) + "\n");
    std::smatch m;
    EXPECT_TRUE(events_.wait_output_regex(id, std::regex("(\\d+ \\d+)\r\n" + marker), &m));
    return m.size() > 1 ? m[1].str() : "";
  }

  testing::TempHome home_;
  std::optional<testing::SshdEnv> env_;
  Events events_;
  DesktopState state_;
  std::vector<std::string> started_;
};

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

TEST_F(TerminalTest, APeerThatGoesSilentEndsTheTerminal) {
  testing::TcpRelay relay(static_cast<uint16_t>(env_->port()));
  auto req = request("term-dead");
  req.cfg.port = relay.port();
  start(req, quick_silence_bounds());
  ASSERT_TRUE(events_.wait_status("term-dead", "connected"));
  relay.freeze();
  ASSERT_TRUE(events_.wait_status("term-dead", "error"));
  const auto events = events_.snapshot();
  EXPECT_EQ(events.back().payload["message"], std::string(async_texts::kKeepaliveTimeoutPrefix) + "4 s");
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
    type(id, "stty raw -echo; echo RE\"\"ADY; " + c.shell + "\n");
    ASSERT_TRUE(events_.wait_output(id, "READY"));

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
  auto req = request("term-uplink");
  req.cfg.port = link.port();
  start(req);
  ASSERT_TRUE(events_.wait_status("term-uplink", "connected"));
  // 1.5 MB of output, for which window adjustments must go out three
  // times, while the paste is read.
  type("term-uplink",
       "stty -echo; (head -c 1500000 /dev/zero | tr '\\0' o; echo; echo OUT\"\"PUT-DONE) & "
       "head -c 4194304 | sha256sum; wait\n");
  const std::string paste = paste_lines(4u << 20);
  for (size_t off = 0; off < paste.size(); off += 256 * 1024) type("term-uplink", paste.substr(off, 256 * 1024));

  ASSERT_TRUE(events_.wait_output("term-uplink", "OUTPUT-DONE"));
  EXPECT_LT(link.bytes_to_server(), paste.size()) << "the paste was through before the output";
  link.set_upstream_rate(0);
  ASSERT_TRUE(events_.wait_output("term-uplink", sha256_hex(paste) + "  -"))
      << "statuses " << fmt::format("{}", fmt::join(Events::statuses_of(events_.snapshot(), "term-uplink"), ", "))
      << " (last: " << events_.snapshot().back().payload.dump() << ")"
      << "; " << link.bytes_to_server() << " bytes to the server; output ends in "
      << [&] {
           const std::string out = Events::output_of(events_.snapshot(), "term-uplink");
           return out.substr(out.size() - std::min<size_t>(out.size(), 300));
         }();
  EXPECT_EQ(Events::statuses_of(events_.snapshot(), "term-uplink"), (std::vector<std::string>{"connecting", "connected"}));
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
  auto req = request("term-trickle");
  req.cfg.port = link.port();
  start(req, quick_silence_bounds());
  ASSERT_TRUE(events_.wait_status("term-trickle", "connected"));
  type("term-trickle", "stty -echo -icanon; echo RE\"\"ADY; cat >/dev/null\n");
  ASSERT_TRUE(events_.wait_output("term-trickle", "READY"));
  type("term-trickle", paste_text(1 << 20));

  // Three times the bounds: the point of the test.
  std::this_thread::sleep_for(12s);
  EXPECT_GT(link.bytes_to_server(), 40000u);
  EXPECT_EQ(Events::statuses_of(events_.snapshot(), "term-trickle"),
            (std::vector<std::string>{"connecting", "connected"}));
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

// A terminal stopped while its server has not answered yet (a host that
// takes the connection and says nothing) ends at once with "closed",
// without waiting for its silence bound, 80 s away.
TEST_F(TerminalTest, AStopWhileConnectingEndsTheTerminalAtOnce) {
  testing::SilentListener silent;
  auto req = request("term-mute");
  req.cfg.port = silent.port();
  OwnedTerminal terminal(events_.host, state_, req, AsyncSshTimings{});
  ASSERT_TRUE(events_.wait_status("term-mute", "connecting"));
  ASSERT_TRUE(stop_ssh_terminal(state_, "term-mute").has_value());
  EXPECT_TRUE(terminal.ended_within(5s));
  EXPECT_EQ(Events::statuses_of(events_.snapshot(), "term-mute"), (std::vector<std::string>{"connecting", "closed"}));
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

