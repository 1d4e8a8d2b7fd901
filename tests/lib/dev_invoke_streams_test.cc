// orvane-dev-invoke's standard descriptors as scripts and daemons leave them:
// closed at the start, a reader that goes away, a caller whose lines are
// huge or who stops reading answers. Each run goes through the real binary
// with a throw-away HOME.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launch/dev_invoke_process.h"
#include "support/file_text.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "util/json.h"
#include "util/unique_fd.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// What each standard descriptor of the tool is: a descriptor of the test's
// (dup'ed into place), or closed.
struct Fds {
  std::optional<int> in, out, err;
};

struct Exit {
  bool ended = false;  // within the bound
  int code = -1;       // the exit status, -1 when ended by a signal
  int signal = 0;
};

// Starts the tool with `args` and the descriptors `fds` (every other
// descriptor closed, the stop signals and SIGPIPE at their defaults), and
// waits up to `bound` for it to end; kills it after that.
Exit run_tool(const std::vector<std::string>& args, const Fds& fds, std::chrono::seconds bound = orvane::testing::kStateBound) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  const std::optional<int> wanted[3] = {fds.in, fds.out, fds.err};
  // Each wanted descriptor moves above 2 first, so that placing one never
  // overwrites another still to be placed.
  std::vector<orvane::UniqueFd> copies;
  for (int fd = 0; fd < 3; ++fd) {
    copies.emplace_back(wanted[fd] ? ::fcntl(*wanted[fd], F_DUPFD_CLOEXEC, 10) : -1);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (wanted[fd]) {
      ::posix_spawn_file_actions_adddup2(&actions, copies[fd].get(), fd);
    } else {
      ::posix_spawn_file_actions_addclose(&actions, fd);
    }
  }
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv{const_cast<char*>(ORVANE_DEV_INVOKE)};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, ORVANE_DEV_INVOKE, &actions, &attr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  Exit exit;
  if (rc != 0) return exit;
  int status = 0;
  exit.ended = orvane::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound);
  if (!exit.ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return exit;
  }
  if (WIFEXITED(status)) exit.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) exit.signal = WTERMSIG(status);
  return exit;
}

std::string file_text(const std::filesystem::path& p) { return orvane::testing::read_file(p); }

orvane::UniqueFd open_file(const std::filesystem::path& path, int flags) {
  return orvane::UniqueFd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
}

// A descriptor 0, 1 or 2 that the caller closed neither hangs the tool nor
// lends its number to what the tool opens (its signal descriptor once took
// 0 or 1, and the tool waited on it for ever): a closed input fails to be
// read (status 1, said on stderr), a closed output drops the answer and the
// tool exits as it would have: the caller asked for no output, unlike one
// whose output fails (AnOutputThatTakesNothingMoreEndsTheToolWithAReason). Each twin with the descriptor open shows the
// same call answered.
TEST(DevInvokeStreams, ClosedStandardDescriptorsEndTheToolWithItsUsualStatus) {
  orvane::testing::TempHome home;
  const auto request = home.path() / "request.txt";
  std::ofstream(request) << "{\"cmd\":\"load_desktop_config\"}\n";
  const auto out_path = home.path() / "out.txt";
  const auto err_path = home.path() / "err.txt";
  const std::string answered = "{\"ok\":null}\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool in_open, out_open;
    int code;
    std::string out;  // when stdout is open
    std::string err;
  };
  const Case kCases[] = {
      {"one call, stdout closed", {"load_desktop_config"}, true, false, 0, "", ""},
      {"one call, stdout open", {"load_desktop_config"}, true, true, 0, "null\n", ""},
      {"--stdin, stdout closed", {"--stdin"}, true, false, 0, "", ""},
      {"--stdin, stdout open", {"--stdin"}, true, true, 0, answered, ""},
      {"--stdin, stdin closed", {"--stdin"}, false, true, 1, "",
       "orvane-dev-invoke: reading the input failed: Bad file descriptor\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto in = open_file(request, O_RDONLY);
    auto out = open_file(out_path, O_WRONLY | O_CREAT | O_TRUNC);
    auto err = open_file(err_path, O_WRONLY | O_CREAT | O_TRUNC);
    Fds fds{c.in_open ? std::optional(in.get()) : std::nullopt, c.out_open ? std::optional(out.get()) : std::nullopt,
            err.get()};
    const Exit e = run_tool(c.args, fds);
    ASSERT_TRUE(e.ended) << "the tool did not end";
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(file_text(out_path), c.out);
    EXPECT_EQ(file_text(err_path), c.err);
  }
  // All three closed: nothing to say, nothing to read, an exit all the same.
  const Exit none = run_tool({"--stdin"}, Fds{});
  ASSERT_TRUE(none.ended) << "the tool did not end";
  EXPECT_EQ(none.code, 1);
}

// A stdout that can take nothing more ends the tool as cat or head end: it
// reads no further requests, shuts the program down, says why on stderr and
// exits 1, also with an input that never ends (`yes ... | tool --stdin |
// head -1` once ran for ever at full speed), and a one-shot call whose
// answer could not be written exits 1 (a write to /dev/full once exited 0,
// silently). A reader gone before the first answer, a reader that takes one
// line and leaves, a device that takes no byte; the twins, whose output
// takes everything, are answered in full and exit 0.
TEST(DevInvokeStreams, AnOutputThatTakesNothingMoreEndsTheToolWithAReason) {
  orvane::testing::TempHome home;
  const auto request = home.path() / "request.txt";
  const std::string line = "{\"cmd\":\"load_desktop_config\"}\n";
  std::string batch;
  for (int i = 0; i < 100; ++i) batch += line;
  std::ofstream(request) << batch;
  const auto err_path = home.path() / "err.txt";
  const auto out_path = home.path() / "out.txt";
  const std::string broken = "orvane-dev-invoke: writing the output failed: Broken pipe\n";
  const std::string full = "orvane-dev-invoke: writing the output failed: No space left on device\n";
  std::string answers;
  for (int i = 0; i < 100; ++i) answers += "{\"ok\":null}\n";
  enum class Out { kReaderGone, kOneLineThenGone, kReadsAll, kDevFull, kFile };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Out out;
    bool endless_input;
    int code;
    std::string got;  // what the reader took (kReaderGone, kOneLineThenGone, kReadsAll) or the file holds
    std::string err;
  };
  const Case kCases[] = {
      {"--stdin, reader gone before the first answer", {"--stdin"}, Out::kReaderGone, false, 1, "", broken},
      {"--stdin, endless input, reader takes one line and leaves", {"--stdin"}, Out::kOneLineThenGone, true, 1,
       "{\"ok\":null}\n", broken},
      {"--stdin, reader takes every answer", {"--stdin"}, Out::kReadsAll, false, 0, answers, ""},
      {"--stdin, into /dev/full", {"--stdin"}, Out::kDevFull, false, 1, "", full},
      {"--stdin, into a file", {"--stdin"}, Out::kFile, false, 0, answers, ""},
      {"one call, into /dev/full", {"load_desktop_config"}, Out::kDevFull, false, 1, "", full},
      {"one call, into a file", {"load_desktop_config"}, Out::kFile, false, 0, "null\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    orvane::UniqueFd out_read, out_write;
    if (c.out == Out::kReaderGone || c.out == Out::kReadsAll) {
      // A socket whose reader shut its side: poll() says it takes bytes,
      // every write fails with EPIPE.
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      out_read.reset(pair[0]);
      out_write.reset(pair[1]);
      if (c.out == Out::kReaderGone) ::shutdown(out_read.get(), SHUT_RD);
    } else if (c.out == Out::kOneLineThenGone) {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      out_read.reset(fds[0]);
      out_write.reset(fds[1]);
    } else if (c.out == Out::kDevFull) {
      out_write = open_file("/dev/full", O_WRONLY);
    } else {
      out_write = open_file(out_path, O_WRONLY | O_CREAT | O_TRUNC);
    }
    ASSERT_TRUE(out_write);
    std::string got;
    std::thread reader([&] {
      if (!out_read) return;
      char buf[4096];
      for (ssize_t n; (n = ::read(out_read.get(), buf, sizeof buf)) > 0;) {
        got.append(buf, static_cast<size_t>(n));
        if (c.out == Out::kOneLineThenGone && got.find('\n') != std::string::npos) {
          got.resize(got.find('\n') + 1);
          out_read.reset();  // as head -1 leaves
          return;
        }
      }
    });
    // The input: the file of requests, or lines sent until the tool is gone.
    orvane::UniqueFd in, in_feed;
    std::thread feeder;
    if (c.endless_input) {
      int pair[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
      in.reset(pair[0]);
      in_feed.reset(pair[1]);
      feeder = std::thread([&] {
        while (::send(in_feed.get(), line.data(), line.size(), MSG_NOSIGNAL) > 0) {
        }
      });
    } else {
      in = open_file(request, O_RDONLY);
    }
    auto err = open_file(err_path, O_WRONLY | O_CREAT | O_TRUNC);
    const Exit e = run_tool(c.args, Fds{in.get(), out_write.get(), err.get()});
    in.reset();  // the feeder's sends fail from here on
    out_write.reset();  // the reader's input ends with the tool's copy
    reader.join();
    if (feeder.joinable()) feeder.join();
    ASSERT_TRUE(e.ended) << "the tool did not end";
    EXPECT_EQ(e.signal, 0);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(c.out == Out::kFile ? file_text(out_path) : got, c.got);
    EXPECT_EQ(file_text(err_path), c.err);
  }
}

// A line past the limit is answered with an error in its turn and read past
// without being kept whole; the lines around it are answered as usual, and
// one just under the limit is read whole. A last line past the limit
// without its newline is answered too.
TEST(DevInvokeStreams, ALineLongerThanTheLimitIsAnsweredWithAnErrorAndSkipped) {
  orvane::testing::TempHome home;
  // Under AddressSanitizer freed memory waits in a quarantine before it is
  // used again; the tool gets none, so that what it holds shows.
  const char* asan = std::getenv("ASAN_OPTIONS");
  orvane::testing::ScopedEnv no_quarantine(
      "ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=0");
  constexpr size_t kLimit = 32u << 20;
  const std::string too_long = R"({"error":"request line longer than 32 MiB (33554432 bytes): skipped"})";
  const std::string log_file = "{\"ok\":\"" + (home.app_data() / "desktop.log").string() + "\"}";
  // A call whose arguments fill the line to `size` bytes: an unknown key,
  // so the call is answered as any other.
  auto line_of = [](size_t size) {
    const std::string head = R"({"cmd":"desktop_log_file","args":{"x":")";
    const std::string tail = "\"}}";
    return head + std::string(size - head.size() - tail.size(), 'a') + tail;
  };
  orvane::testing::DevInvokeProcess tool;
  ASSERT_TRUE(tool.running());
  const long before_kib = [&] {
    std::ifstream status("/proc/" + std::to_string(tool.pid()) + "/status");
    for (std::string l; std::getline(status, l);) {
      if (l.starts_with("VmRSS:")) return std::stol(l.substr(6));
    }
    return 0L;
  }();
  ASSERT_TRUE(tool.send("{\"cmd\":\"desktop_log_file\"}\n"));
  // Six times the limit, which the tool must read past.
  ASSERT_TRUE(tool.send(std::string(6 * kLimit, 'x') + "\n", 300s));
  ASSERT_TRUE(tool.send(line_of(kLimit) + "\n", 300s));
  ASSERT_TRUE(tool.send(line_of(kLimit + 1) + "\n", 300s));
  ASSERT_TRUE(tool.send("{\"cmd\":\"desktop_log_file\"}\n" + std::string(kLimit + 1, ' ')));
  ASSERT_TRUE(tool.input_taken(orvane::testing::kStateBound));
  const long peak_kib = [&] {
    std::ifstream status("/proc/" + std::to_string(tool.pid()) + "/status");
    for (std::string l; std::getline(status, l);) {
      if (l.starts_with("VmHWM:")) return std::stol(l.substr(6));
    }
    return 0L;
  }();
  ASSERT_TRUE(tool.finish(orvane::testing::kStateBound));
  EXPECT_EQ(tool.exit_code(), 0);
  EXPECT_EQ(tool.answer().dump(), log_file);
  EXPECT_EQ(tool.answer().dump(), too_long);
  EXPECT_EQ(tool.answer().dump(), log_file);
  EXPECT_EQ(tool.answer().dump(), too_long);
  EXPECT_EQ(tool.answer().dump(), log_file);
  EXPECT_EQ(tool.answer().dump(), too_long);
  // The 192 MiB line was never held whole: the peak is that of the longest
  // line kept, about five times the limit (the reader's buffer as it grows,
  // the line, its parsed text and the call's copy).
  EXPECT_LT(peak_kib - before_kib, 8 * static_cast<long>(kLimit >> 10))
      << before_kib << " KiB before, peak " << peak_kib << " KiB";
}

// Answers the caller does not read wait in a queue bounded in bytes: with
// answers of 4 MiB each (an id echoed), the tool stops reading requests
// once 16 MiB wait to be written, instead of taking in the whole batch (40
// such answers of 5 MiB once held 269 MiB). Once the caller reads, every
// request is answered.
TEST(DevInvokeStreams, UnreadAnswersHoldUpTheReadingAtABoundInBytes) {
  orvane::testing::TempHome home;
  constexpr int kLines = 12;
  constexpr size_t kIdBytes = 4u << 20;
  orvane::testing::DevInvokeProcess tool;
  ASSERT_TRUE(tool.running());
  const std::string id(kIdBytes, 'i');
  std::atomic<int> sent = 0;
  // Goes on once the answers are read below.
  std::thread sender([&] {
    for (int i = 0; i < kLines; ++i) {
      if (!tool.send(R"({"cmd":"no_such","id":")" + id + "\"}\n", 300s)) return;
      ++sent;
    }
  });
  // The bound is the point here: a tool without the limit takes the whole
  // batch well within it; one with the limit never does.
  orvane::testing::wait_until([&] { return sent == kLines; }, 10s);
  const int taken = sent;
  EXPECT_LT(taken, 10) << "the tool took " << taken << " lines of 4 MiB answers with nothing read";
  for (int i = 0; i < kLines; ++i) {
    const orvane::Json a = tool.answer(orvane::testing::kStateBound);
    ASSERT_FALSE(a.is_discarded()) << "answer " << i;
    EXPECT_EQ(a.value("error", ""), "Command no_such not found");
  }
  sender.join();
  EXPECT_EQ(sent, kLines);
  ASSERT_TRUE(tool.finish(orvane::testing::kStateBound));
  EXPECT_EQ(tool.exit_code(), 0);
}

}  // namespace
