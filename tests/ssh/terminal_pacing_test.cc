// A terminal whose page takes its output more slowly than the shell prints:
// the terminal hands on no more than its bound, stops reading its channel
// so that SSH's own window holds the remote program back, and still passes
// on input and stops; once the page takes output again, it goes on where it
// left off, nothing lost.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "ssh/terminal.h"
#include "support/thread_waits.h"
#include "terminal_rig.h"
#include "util/base64.h"

namespace orvane::ssh {
namespace {

// The terminal's output is decoded from base64, read 16 KiB at a time.
constexpr size_t kReadBytes = 16384;

// Stands in for a page that handles a terminal's output when the test says
// so: while it holds a terminal, it keeps each of its paced events' `taken`,
// and counts the bytes of output it holds. Every other event is taken at
// once. It also gathers each terminal's output, to be searched as it grows.
class SlowPage {
 public:
  explicit SlowPage(HeadlessHost& host) {
    host.on_paced_event = [this](const HeadlessHost::Event& e, std::function<void()> taken) {
      const auto bytes = base64_decode(e.payload["data"].get<std::string>()).value();
      const std::string id = e.payload["id"].get<std::string>();
      std::unique_lock lock(mutex_);
      output_[id].append(bytes.begin(), bytes.end());
      if (id != held_id_) {
        lock.unlock();
        taken();
        return;
      }
      held_.push_back({bytes.size(), std::move(taken)});
      held_bytes_ += bytes.size();
      most_held_bytes_ = std::max(most_held_bytes_, held_bytes_);
      changed_.notify_all();
    };
  }

  void hold(const std::string& id) {
    std::lock_guard lock(mutex_);
    held_id_ = id;
  }
  // Takes what it holds, and from now on each event as it comes.
  void take_all() {
    std::deque<Held> taken;
    {
      std::lock_guard lock(mutex_);
      held_id_.clear();
      taken.swap(held_);
      held_bytes_ = 0;
    }
    for (auto& h : taken) h.taken();
  }
  // Takes the oldest event it holds, once there is one; false when none
  // comes within the wait.
  bool take_oldest() {
    Held h;
    {
      std::unique_lock lock(mutex_);
      if (!changed_.wait_for(lock, kWait, [&] { return !held_.empty(); })) return false;
      h = std::move(held_.front());
      held_.pop_front();
      held_bytes_ -= h.bytes;
    }
    h.taken();
    return true;
  }
  bool wait_held_at_least(size_t bytes) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return held_bytes_ >= bytes; });
  }
  size_t most_held_bytes() {
    std::lock_guard lock(mutex_);
    return most_held_bytes_;
  }
  // Whether `needle` has come in `id`'s output; each call searches only
  // what is new since the last.
  bool has_come(const std::string& id, const std::string& needle) {
    std::lock_guard lock(mutex_);
    const std::string& out = output_[id];
    size_t& searched = searched_[id];
    if (out.find(needle, searched) != std::string::npos) return true;
    searched = out.size() >= needle.size() ? out.size() - needle.size() + 1 : 0;
    return false;
  }
  std::string output(const std::string& id) {
    std::lock_guard lock(mutex_);
    return output_[id];
  }

 private:
  struct Held {
    size_t bytes = 0;
    std::function<void()> taken;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string held_id_;
  std::deque<Held> held_;
  size_t held_bytes_ = 0;
  size_t most_held_bytes_ = 0;
  std::map<std::string, std::string> output_;
  std::map<std::string, size_t> searched_;
};

// A word no other test's remote program carries, so that a second terminal
// can find this test's one among the account's processes.
std::string unique_word() {
  std::random_device random;
  return fmt::format("pacing{:08x}", random());
}

class TerminalPacingTest : public TerminalTest {
 protected:
  // Lives until the fixture's TearDown has ended the terminals.
  SlowPage page_{events_.host};

  // Runs `command` in terminal `probe` (whose page takes everything) and
  // returns what it printed between two markers.
  std::string probe(const std::string& command) {
    const std::string n = std::to_string(++probes_);
    const std::string begin = "PB" + n + "\r\n";
    const std::string end = "PE" + n + "\r\n";
    type(kProbe, "echo PB\"\"" + n + "; " + command + "; echo PE\"\"" + n + "\n");
    EXPECT_TRUE(events_.wait_output(kProbe, end));
    const std::string out = Events::output_of(events_.snapshot(), kProbe);
    const size_t to = out.rfind(end);
    const size_t from = out.rfind(begin, to);
    if (from == std::string::npos || to == std::string::npos) return "";
    return out.substr(from + begin.size(), to - from - begin.size());
  }

  static constexpr char kProbe[] = "probe";
  int probes_ = 0;
};

// The page holds everything: the terminal hands on no more than its bound,
// and the remote program, held by SSH's window, stops writing altogether.
// Ctrl-C still reaches the shell and ends it; what the shell then prints
// comes once the page takes output again.
TEST_F(TerminalPacingTest, APageThatTakesNothingHoldsTheRemoteProgramAndCtrlCStillEndsIt) {
  const std::string id = "held";
  start(request(id));
  start(request(kProbe));
  ASSERT_TRUE(events_.wait_status(id, "connected"));
  ASSERT_TRUE(events_.wait_status(kProbe, "connected"));
  ASSERT_TRUE(run_when_ready(id, "true", "true"));

  const std::string word = unique_word();
  page_.hold(id);
  type(id, "yes " + word + "\n");
  ASSERT_TRUE(page_.wait_held_at_least(kTerminalOutputBound / 2));

  // The remote `yes` has written the same number of bytes at two looks in a
  // row: it waits for the pseudo-terminal, whose reader waits for SSH's
  // window. Unheld it writes hundreds of megabytes a second.
  const std::string written =
      fmt::format("grep wchar /proc/$(pgrep -n -f '^yes {}$')/io", word);
  std::string last = probe(written);
  ASSERT_TRUE(last.starts_with("wchar:")) << last;
  for (int look = 0;; ++look) {
    ASSERT_LT(look, 200) << "the remote program never stopped writing: " << last;
    const std::string now = probe(written);
    if (now == last) break;
    last = now;
  }
  EXPECT_LT(std::stoull(last.substr(6)), 64ull << 20) << last;
  EXPECT_LE(page_.most_held_bytes(), kTerminalOutputBound + kReadBytes);

  type(id, "\x03");
  type(id, "echo MA\"\"RK\n");
  const std::string gone = fmt::format("pgrep -f '^yes {}$' >/dev/null || echo GO\"\"NE", word);
  for (int look = 0; probe(gone) != "GONE\r\n"; ++look) {
    ASSERT_LT(look, 200) << "Ctrl-C did not reach the shell while its output was held";
  }
  EXPECT_LE(page_.most_held_bytes(), kTerminalOutputBound + kReadBytes);

  page_.take_all();
  EXPECT_TRUE(events_.wait_output(id, "MARK\r\n"));
}

// A page that takes one event at a time, whenever it gets round to it: the
// output comes whole and in order, however often the terminal is held.
TEST_F(TerminalPacingTest, OutputThatWaitsForThePageArrivesWholeAndInOrder) {
  const std::string id = "slow";
  start(request(id));
  ASSERT_TRUE(events_.wait_status(id, "connected"));
  ASSERT_TRUE(run_when_ready(id, "stty -onlcr", "true"));
  const size_t from = page_.output(id).size();

  constexpr int kLines = 400000;  // 2.7 MB, more than twice the bound
  page_.hold(id);
  type(id, fmt::format("seq 1 {}; echo EN\"\"D\n", kLines));
  while (!page_.has_come(id, "END\n")) {
    ASSERT_TRUE(page_.take_oldest()) << "the terminal stopped handing on output";
  }
  EXPECT_LE(page_.most_held_bytes(), kTerminalOutputBound + kReadBytes);

  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += std::to_string(i) + "\n";
  expected += "END\n";
  const std::string out = page_.output(id);
  const size_t at = out.find("1\n2\n3\n", from);
  ASSERT_NE(at, std::string::npos);
  EXPECT_TRUE(out.compare(at, expected.size(), expected) == 0) << "output lost or out of order";
  page_.take_all();
}

// A terminal that waits for its page sleeps until the page takes output or
// it is told something, as an idle one does, not in naps nor in a spin; a
// stop then ends it at once.
TEST_F(TerminalPacingTest, ATerminalThatWaitsForItsPageSleepsAndAStopEndsItAtOnce) {
  const auto known = testing::thread_waits();
  const std::string id = "held-stop";
  OwnedTerminal terminal(events_.host, state_, request(id), AsyncSshTimings{});
  ASSERT_TRUE(events_.wait_status(id, "connected"));
  ASSERT_TRUE(run_when_ready(id, "true", "true"));
  page_.hold(id);
  type(id, "yes\n");
  ASSERT_TRUE(page_.wait_held_at_least(kTerminalOutputBound / 2));

  // Once the server's window is full nothing moves: the terminal's thread
  // sleeps until the page takes output, the connection's until its next
  // keepalive 20 s away. One that napped 8 ms at a time would go to sleep
  // some 125 times a second, one that spun would use most of a core.
  bool quiet = false;
  for (int second = 0; second < 10 && !quiet; ++second) {
    const auto waits = testing::thread_waits();
    const auto cpu = testing::thread_cpu_ticks();
    std::this_thread::sleep_for(1s);
    quiet = testing::waits_of_new_threads(known, waits, testing::thread_waits()) < 3;
    if (quiet) {
      EXPECT_LT(testing::busiest_thread(cpu, testing::thread_cpu_ticks()), 300ms);
    }
  }
  EXPECT_TRUE(quiet) << "the terminal's threads kept waking while it waited for its page";

  ASSERT_TRUE(stop_ssh_terminal(state_, id).has_value());
  EXPECT_TRUE(terminal.ended_within(3s));
  EXPECT_EQ(Events::statuses_of(events_.snapshot(), id),
            (std::vector<std::string>{"connecting", "connected", "closed"}));
  page_.take_all();
}

}  // namespace
}  // namespace orvane::ssh
