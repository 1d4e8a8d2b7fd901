#pragma once
// What the SSH terminal's tests share: the events a front end would see,
// collected so that a test can wait for them; pastes; a terminal whose body
// runs on a thread the test owns; and the fixture with the test sshd.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/headless_host.h"
#include "ssh/terminal.h"
#include "ssh/texts.h"
#include "ssh_test_util.h"
#include "support/printable_text.h"
#include "support/temp_home.h"
#include "util/base64.h"

namespace orvane::ssh {

using namespace std::chrono_literals;

inline constexpr auto kWait = std::chrono::seconds(30);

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

inline std::string b64(std::string_view s) { return base64_encode(s); }

// `size` bytes of printable text that a raw tty passes unchanged.
inline std::string paste_text(size_t size) { return testing::printable_text(size); }

// 64-byte lines of text, `size` bytes in all.
inline std::string paste_lines(size_t size) {
  std::string paste;
  for (int line = 0; paste.size() < size; ++line) paste += fmt::format("{:063}\n", line);
  paste.resize(size);
  return paste;
}

// Bounds that take a server for gone after 4 s of silence: a keepalive
// every 2 s, one left unanswered.
inline AsyncSshTimings quick_silence_bounds() {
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
  // Starts terminal `id` against the server on `port` (a relay's, or a
  // server of the test's own) and waits until it is connected.
  bool start_connected(const std::string& id, uint16_t port, const AsyncSshTimings& timings = {}) {
    auto req = request(id);
    req.cfg.port = port;
    auto r = start_ssh_terminal(events_.host, state_, req, timings);
    if (!r) {
      ADD_FAILURE() << display_desktop_error(r.error());
      return false;
    }
    started_.push_back(id);
    return events_.wait_status(id, "connected");
  }
  // Has the shell run `setup`, print READY, then run `then`; waits for READY.
  bool run_when_ready(const std::string& id, const std::string& setup, const std::string& then) {
    type(id, setup + "; echo RE\"\"ADY; " + then + "\n");
    return events_.wait_output(id, "READY");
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

}  // namespace orvane::ssh
