// An SFTP server that stops taking data, or refuses it, during an upload.
//
// - A stopped server (SIGSTOP of the session's sftp-server while the data
//   flows): its sshd still reads our bytes until the channel's window is
//   used up and answers every keepalive, so only the SFTP reply time-out can
//   end the upload. It has to end there, counted from the server's last
//   sign of life, with a text that says the server stopped answering, not
//   at the connection's keepalive limit.
// - A stuck connection (SIGSTOP of every process that serves the job's
//   connection, internal SFTP included, so that a new channel on it gets no
//   answer either): the temporary file goes on a new connection while the
//   host still takes one; where it takes none either, the error names the
//   file that stays.
// - A full disk (a file system of 64 KiB, tests/fixtures/sftp_write_fault.py
//   "disk_full"): the first refused WRITE ends the upload as soon as its
//   reply arrives, not once the whole file has crossed the link, with a text
//   that names the write and the target; the temporary file goes.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <charconv>
#include <fstream>
#include <set>
#include <future>
#include <sstream>
#include <thread>

#include "remote_fs/desktop_fs_texts.h"
#include "remote_fs/texts.h"
#include "remote_write_ops.h"
#include "ssh/tcp_relay.h"
#include "sshd_variant.h"
#include "transfer_fixture.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;
using orvane::testing::kSystemSftpServer;
using orvane::testing::names_in;
using orvane::testing::random_bytes;
using orvane::testing::RemoteDir;
using orvane::testing::SshdVariant;
using orvane::testing::TempHome;
using orvane::testing::WriteOp;
namespace fs = std::filesystem;

using orvane::testing::kOldContent;

class StuckSftp : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = orvane::testing::load_sshd_env();
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    ASSERT_TRUE(fs::exists(kSystemSftpServer));
    remote_ = std::make_unique<RemoteDir>(*env_);
    local_ = home_.path() / "local";
    fs::create_directories(local_);
  }

  RemoteConfig cfg(uint16_t port) const {
    RemoteConfig c = orvane::testing::sshd_config(*env_, std::nullopt, env_->get("SSH_KEY_ED25519"));
    c.port = port;
    return c;
  }

  // Waits until a hidden temporary file beside <folder>/target.bin holds
  // bytes, or the write has ended.
  bool wait_for_temporary_bytes(const std::string& folder, std::future<std::string>& job) const {
    for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(remote_->local() / folder, ec)) {
        if (e.path().filename().string().starts_with(".target.bin.") && e.file_size(ec) > 0) return true;
      }
      if (job.wait_for(5ms) == std::future_status::ready) return false;
    }
    return false;
  }

  std::optional<orvane::testing::SshdEnv> env_;
  TempHome home_;
  std::unique_ptr<RemoteDir> remote_;
  fs::path local_;
};

// The pids of the SFTP servers an sshd variant started (the subsystem notes
// its shell's pid, which the server takes over).
std::vector<pid_t> server_pids(const SshdVariant& sshd) {
  std::ifstream in(sshd.peer_dir() / "sftp.pids");
  std::vector<pid_t> pids;
  for (pid_t p = 0; in >> p;) pids.push_back(p);
  return pids;
}

// Ends the stopped servers, whatever the test's outcome.
struct KillServers {
  const SshdVariant& sshd;
  ~KillServers() {
    for (const pid_t p : server_pids(sshd)) ::kill(p, SIGKILL);
  }
};

// The session's SFTP server is stopped while an upload's data flows; its
// sshd reads on until the window is used up and answers the keepalives. The
// upload fails at the reply time-out after the server's last sign of life,
// saying that the server stopped answering, and the temporary file goes (a
// new channel's server removes it). The twin: the same upload whose server
// runs on is written whole.
TEST_F(StuckSftp, AStoppedServerFailsTheUploadAtTheReplyTimeout) {
  struct Case {
    const char* name;
    bool stops;
  };
  const Case kCases[] = {{"the server runs", false}, {"the server is stopped", true}};
  const std::string content = random_bytes((8u << 20) + 99, 31);
  SftpSessionOptions options;
  options.response_timeout = 3s;
  // The connection's own limit: far beyond the reply time-out. A stopped
  // server's sshd answers every keepalive, so the owner thread's keepalives
  // never let it run out, unless that thread is held in a write.
  options.ssh = ssh::AsyncSshTimings{5s, 3};
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "stuck-" + std::to_string(++run);
    remote_->write(folder + "/target.bin", kOldContent);
    SshdVariant sshd(*env_, {std::string("Subsystem sftp echo $$ >> @PEER@/sftp.pids; exec ") + kSystemSftpServer});
    KillServers kill_servers{sshd};
    // Slow enough that the data still flows when the server is stopped.
    orvane::testing::TcpRelay relay(sshd.port(), orvane::testing::RelayThrottle{2u << 20, 16384});
    auto job = std::async(std::launch::async, [&] {
      return orvane::testing::write_target(WriteOp::kJobUpload, cfg(relay.port()),
                                           fs::path(remote_->path(folder)) / "target.bin", local_, content, options);
    });
    auto stopped = std::chrono::steady_clock::now();
    if (c.stops) {
      ASSERT_TRUE(wait_for_temporary_bytes(folder, job)) << "no temporary file with bytes appeared";
      const auto pids = server_pids(sshd);
      ASSERT_EQ(pids.size(), 1u);
      ASSERT_EQ(::kill(pids.front(), SIGSTOP), 0);
      stopped = std::chrono::steady_clock::now();
    }
    ASSERT_EQ(job.wait_for(90s), std::future_status::ready) << "the upload hangs";
    const auto took = std::chrono::steady_clock::now() - stopped;
    const std::string outcome = job.get();
    if (!c.stops) {
      EXPECT_EQ(outcome, "written");
      EXPECT_EQ(orvane::testing::read_file(remote_->local() / folder / "target.bin"), content);
      continue;
    }
    EXPECT_TRUE(outcome.starts_with(std::string("传输错误: SFTP 写入失败: ") + remote_->path(folder) +
                                    "/target.bin: " + texts::kServerStoppedAnswering))
        << outcome;
    // The reply time-out after the sshd took its last bytes for the server,
    // the removal on a new channel, and room for a loaded machine; the
    // connection's keepalive limit (20 s) is what a held owner thread meets.
    EXPECT_LT(took, 12s) << outcome;
    EXPECT_EQ(names_in(remote_->local() / folder), std::vector<std::string>{"target.bin"}) << "after: " << outcome;
    EXPECT_EQ(orvane::testing::read_file(remote_->local() / folder / "target.bin"), kOldContent);
  }
}

// The processes below `root`, children before their own children.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // pid, ppid
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ec != std::errc()) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    if (rest >> state >> ppid) parent_of.emplace_back(pid, ppid);
  }
  std::vector<pid_t> out;
  std::set<pid_t> known = {root};
  for (size_t grown = 1; grown != 0;) {
    grown = 0;
    for (const auto& [pid, ppid] : parent_of) {
      if (known.contains(ppid) && !known.contains(pid)) {
        known.insert(pid);
        out.push_back(pid);
        ++grown;
      }
    }
  }
  return out;
}

// Stops processes and lets them go again (killed, or continued where they
// must end by themselves), whatever the test's outcome.
struct StoppedProcesses {
  std::vector<pid_t> killed;
  std::vector<pid_t> continued;
  void stop(pid_t p, bool kill_after) {
    ASSERT_EQ(::kill(p, SIGSTOP), 0);
    (kill_after ? killed : continued).push_back(p);
  }
  ~StoppedProcesses() {
    for (const pid_t p : killed) ::kill(p, SIGKILL);
    for (const pid_t p : continued) ::kill(p, SIGCONT);
  }
};

// Every process that serves the job's connection stops while its data flows
// (the SFTP server is sshd's own, so a new channel on that connection gets
// no answer either), and the upload fails at its reply time-out. Where the
// host still takes a new connection, the temporary file goes through it,
// well inside the clean-up's bound; where it takes none either (its sshd
// stopped as well), the file stays and the error names it in full.
TEST_F(StuckSftp, AStuckConnectionsTemporaryFileGoesThroughANewConnectionOrIsNamed) {
  struct Case {
    const char* name;
    WriteOp op;
    bool host_takes_new_connections;
  };
  const Case kCases[] = {
      {"a new connection gets through", WriteOp::kJobUpload, true},
      {"nothing gets through", WriteOp::kJobUpload, false},
      {"nothing gets through, desktop_fs_upload", WriteOp::kDesktopUpload, false},
  };
  const std::string content = random_bytes((8u << 20) + 5, 77);
  SftpSessionOptions options;
  options.response_timeout = 3s;
  // The connection's own limit lies beyond the reply time-out and the
  // clean-up: what ends the job is the time-out, with the connection alive.
  options.ssh = ssh::AsyncSshTimings{10s, 3};
  // Room for a loaded machine's login; a new channel on the stuck
  // connection would wait all of it.
  options.cleanup_bound = 8s;
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "stuck-connection-" + std::to_string(++run);
    remote_->write(folder + "/target.bin", kOldContent);
    SshdVariant sshd(*env_, {"Subsystem sftp internal-sftp"});
    StoppedProcesses stopped;
    // Slow enough that the data still flows when the processes stop.
    orvane::testing::TcpRelay relay(sshd.port(), orvane::testing::RelayThrottle{2u << 20, 16384});
    auto job = std::async(std::launch::async, [&] {
      return orvane::testing::write_target(c.op, cfg(relay.port()), fs::path(remote_->path(folder)) / "target.bin",
                                           local_, content, options);
    });
    ASSERT_TRUE(wait_for_temporary_bytes(folder, job)) << "no temporary file with bytes appeared";
    const auto serving = descendants_of(sshd.pid());
    ASSERT_FALSE(serving.empty());
    if (!c.host_takes_new_connections) stopped.stop(sshd.pid(), false);
    for (const pid_t p : serving) stopped.stop(p, true);
    ASSERT_EQ(job.wait_for(120s), std::future_status::ready) << "the upload hangs";
    const std::string outcome = job.get();
    EXPECT_NE(outcome, "written");
    std::vector<std::string> left;
    for (const auto& name : names_in(remote_->local() / folder)) {
      if (name != "target.bin") left.push_back(name);
    }
    EXPECT_EQ(orvane::testing::read_file(remote_->local() / folder / "target.bin"), kOldContent);
    if (c.host_takes_new_connections) {
      EXPECT_EQ(left, std::vector<std::string>{}) << outcome;
      EXPECT_EQ(outcome.find(texts::kTemporaryLeftAt), std::string::npos) << outcome;
      continue;
    }
    ASSERT_EQ(left.size(), 1u) << outcome;
    EXPECT_TRUE(outcome.ends_with(texts::kTemporaryLeftAt + remote_->path(folder) + "/" + left.front())) << outcome;
  }
}

// A file system of 64 KiB behind an uplink that takes 1 MB/s: a file that
// fits is written; one of 5 MB is refused at its first WRITE, and the job
// ends once that refusal arrives, long before the whole file could have
// crossed the link, with the write and the target named, and without its
// temporary file. desktop_fs_upload waits for each WRITE's reply anyway and
// reports the refusal of the first.
TEST_F(StuckSftp, AFullDiskEndsTheUploadAtTheFirstRefusedWrite) {
  struct Case {
    const char* name;
    WriteOp op;
    size_t size;
    // The start of the error's text, after the target's path; empty: written.
    std::string error;
  };
  const Case kCases[] = {
      {"a file that fits", WriteOp::kJobUpload, 60 * 1024, ""},
      {"a file that does not fit", WriteOp::kJobUpload, 5'000'000,
       ": the server refused the write at offset 0: Failure"},
      {"a file that does not fit, desktop_fs_upload", WriteOp::kDesktopUpload, 5'000'000, ""},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "full-" + std::to_string(++run);
    remote_->write(folder + "/target.bin", kOldContent);
    const std::string content = random_bytes(c.size, 40 + run);
    SshdVariant sshd(*env_, {"Subsystem sftp /usr/bin/python3 " +
                             (fs::path(ORVANE_TESTS_DIR) / "fixtures" / "sftp_write_fault.py").string() +
                             " disk_full " + kSystemSftpServer});
    orvane::testing::TcpRelay relay(sshd.port(), orvane::testing::RelayThrottle{1'000'000, 16384});
    const std::string outcome = orvane::testing::write_target(
        c.op, cfg(relay.port()), fs::path(remote_->path(folder)) / "target.bin", local_, content);
    const bool fits = c.size <= 64 * 1024;
    if (fits) {
      EXPECT_EQ(outcome, "written");
      EXPECT_EQ(orvane::testing::read_file(remote_->local() / folder / "target.bin"), content);
      continue;
    }
    if (c.op == WriteOp::kJobUpload) {
      EXPECT_EQ(outcome, "传输错误: SFTP 写入失败: " + remote_->path(folder) + "/target.bin" + c.error);
    } else {
      // Each WRITE waits for its answer: the first refused one lies past
      // what fits.
      EXPECT_TRUE(outcome.starts_with(std::string(desktop_fs_texts::kUploadWriteFailed) + remote_->path(folder) +
                                      "/target.bin: the server refused the write at offset "))
          << outcome;
      EXPECT_TRUE(outcome.ends_with(": Failure")) << outcome;
    }
    // Far less than the file crossed the link: the refusal of the first
    // WRITE ended the upload.
    EXPECT_LT(relay.bytes_to_server(), content.size() / 2) << outcome;
    EXPECT_EQ(names_in(remote_->local() / folder), std::vector<std::string>{"target.bin"}) << "after: " << outcome;
    EXPECT_EQ(orvane::testing::read_file(remote_->local() / folder / "target.bin"), kOldContent);
  }
}

}  // namespace
}  // namespace orvane::remote_fs
