// What orvane-dev-invoke --stdin holds while it answers many large reads
// from the private test sshd: its memory and its threads, with a caller that
// reads the answers as they come and with one that leaves them unread for a
// while. Each run goes through the real binary with a throw-away HOME.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>

#include "fixtures/sshd_env.h"
#include "launch/dev_invoke_process.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "util/base64.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using orvane::Json;

// A field of /proc/PID/status in KiB (or a count); 0 once the process is gone.
long status_field(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name + ":")) return std::stol(line.substr(name.size() + 1));
  }
  return 0;
}

// A file in the test account's home on the sshd, removed afterwards.
class RemoteFile {
 public:
  RemoteFile(const orvane::testing::SshdEnv& env, const std::string& content) {
    std::random_device rd;
    path_ = std::filesystem::path(env.get("SSH_TEST_HOME")) /
            ("invoke-memory-" + std::to_string(rd()) + "-" + std::to_string(::getpid()));
    std::ofstream(path_, std::ios::binary) << content;
    ok_ = std::system(("chown '" + env.user() + "' '" + path_.string() + "'").c_str()) == 0;
  }
  ~RemoteFile() {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  bool ok() const { return ok_; }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
  bool ok_ = false;
};

// The calls under way and the answers waiting to be written hold the tool
// to a bound in bytes and in threads: 60 reads of 2 MiB each (answers of 2.8
// MB) sent at once, read as they come or left unread for a while, leave the
// tool a few hundred MB at most above what one read costs, and a few dozen
// threads, where with every read running at once on a thread of its own it
// grew by 550 MB and 62 threads. Every read is answered whole, in line
// order, once the caller reads.
TEST(DevInvokeMemory, ManyLargeAnswersStayWithinABoundInBytesAndThreads) {
  const auto env = orvane::testing::load_sshd_env();
  ASSERT_TRUE(env) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
  orvane::testing::TempHome home;
  // Under AddressSanitizer freed memory waits in a quarantine before it is
  // used again; the tool gets none, so that what it holds shows.
  const char* asan = std::getenv("ASAN_OPTIONS");
  orvane::testing::ScopedEnv no_quarantine(
      "ASAN_OPTIONS", (asan != nullptr ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=0");
  constexpr size_t kMaxBytes = 2u << 20;
  constexpr int kReads = 60;
  // Above what the tool holds with the bound (about 120 MB above it in a
  // release build, 45 MB under AddressSanitizer), far below what it held
  // without it (550 MB, every read at once).
  constexpr long kMaxGrowthKib = 300 << 10;
  constexpr long kMaxThreads = 45;
  std::string content(kMaxBytes + 4096, '\0');
  std::mt19937 bytes(7);
  for (auto& c : content) c = static_cast<char>(bytes() & 0xFF);
  RemoteFile file(*env, content);
  ASSERT_TRUE(file.ok());
  // Each answer as it must come, compared as text: parsing a few hundred MB
  // of answers would take the test longer than the tool takes to send them.
  const std::string head_b64 = orvane::base64_encode(std::string_view(content).substr(0, kMaxBytes));
  const std::string want = R"({"ok":{"bytes_b64":")" + head_b64 + R"(","truncated":true,"total_size":)" +
                           std::to_string(content.size()) + "}}";
  const Json cfg{{"host", env->host()},
                 {"port", env->port()},
                 {"username", env->user()},
                 {"password", nullptr},
                 {"privateKey", env->get("SSH_KEY_ED25519")},
                 {"installRoot", "~/orvane"},
                 {"remotePort", 1},
                 {"localPort", 1},
                 {"authUsername", nullptr},
                 {"authPassword", nullptr}};
  auto read_line = [&](int token) {
    return Json{{"cmd", "remote_fs_read_head"},
                {"args", {{"cfg", cfg}, {"path", file.path()}, {"maxBytes", kMaxBytes}, {"mtime", 1},
                          {"cancelTokenId", token}}}}
               .dump() +
           "\n";
  };
  for (const bool unread : {false, true}) {
    SCOPED_TRACE(unread ? "answers left unread a while" : "answers read as they come");
    orvane::testing::DevInvokeProcess tool;
    ASSERT_TRUE(tool.running());
    // What one read costs: the session, the read, the cache, one answer.
    ASSERT_TRUE(tool.send(read_line(1)));
    const auto first = tool.answer_text();
    ASSERT_TRUE(first);
    ASSERT_TRUE(*first == want) << first->substr(0, 300);
    const long base_kib = status_field(tool.pid(), "VmHWM");
    std::atomic<long> peak_threads = 0;
    auto sample = [&] {
      peak_threads = std::max<long>(peak_threads, status_field(tool.pid(), "Threads"));
      return status_field(tool.pid(), "VmRSS") - base_kib > kMaxGrowthKib;
    };
    std::atomic<bool> sent = false;
    std::thread sender([&] {
      std::string batch;
      for (int i = 0; i < kReads; ++i) batch += read_line(i + 2);
      sent = tool.send(batch, 300s);
    });
    std::atomic<bool> done = false;
    std::thread sampler([&] {
      while (!done) {
        sample();
        std::this_thread::sleep_for(5ms);
      }
    });
    if (unread) {
      // The time-out is the point: a tool without the bound passes it within
      // the time, running every read and keeping every answer.
      orvane::testing::wait_until(sample, 5s);
    }
    for (int i = 0; i < kReads; ++i) {
      const auto a = tool.answer_text();
      ASSERT_TRUE(a) << "answer " << i;
      ASSERT_TRUE(*a == want) << "answer " << i << ": " << a->substr(0, 300);
    }
    const long peak_kib = status_field(tool.pid(), "VmHWM");
    done = true;
    sampler.join();
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_TRUE(tool.finish(orvane::testing::kStateBound));
    EXPECT_EQ(tool.exit_code(), 0);
    EXPECT_LT(peak_kib - base_kib, kMaxGrowthKib) << base_kib << " KiB after one read, peak " << peak_kib << " KiB";
    EXPECT_LE(peak_threads, kMaxThreads);
    std::cout << (unread ? "unread" : "read") << ": " << base_kib / 1024 << " MiB after one read, peak "
              << peak_kib / 1024 << " MiB, " << peak_threads << " threads\n";
  }
}

}  // namespace
