// What a failed upload leaves beside its target. Every remote write goes
// through a hidden temporary file (".NAME.<random>.part" for the transfer
// jobs, ".NAME.<random>.tmp" for desktop_fs_upload and desktop_fs_write_text);
// where the server can still be reached after the failure, that file is
// removed before the operation ends:
// - an SFTP session that fails while its link lives, against an sshd of the
//   test's own whose "sftp" subsystem is the real SFTP server behind one fault
//   on WRITE (tests/fixtures/sftp_write_fault.py): replies that never come
//   (the client's time-out), a channel that closes, a failure status; with
//   no second connection to be had, and over a slow uplink that still holds
//   our bytes of the failed write;
// - a link that is cut mid-upload, through a relay that takes new
//   connections at once.
// Where the link is frozen, mid-transfer, just before the removal or while
// the removal waits behind our bytes, the upload still ends within its bounds
// (the removal's own included), and the file may stay; so does a cancel.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "remote_fs/texts.h"
#include "remote_fs/transfer_texts.h"
#include "remote_write_ops.h"
#include "ssh/tcp_relay.h"
#include "sshd_variant.h"
#include "transfer_fixture.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;
using orvane::testing::names_in;
using orvane::testing::random_bytes;
using orvane::testing::Recorder;
using orvane::testing::RemoteDir;
using orvane::testing::kSystemSftpServer;
using orvane::testing::SshdVariant;
using orvane::testing::TempHome;
using orvane::testing::WriteOp;
using orvane::testing::write_op_name;
namespace fs = std::filesystem;

using orvane::testing::kOldContent;
// A slow uplink: a socket's buffer of our bytes takes seconds to cross it.
constexpr size_t kSlowUplinkBytesPerSecond = 25'000;
constexpr size_t kSlowerUplinkBytesPerSecond = 10'000;
// Where the session's SFTP server ends in the tests of a slow uplink, in
// bytes that have crossed the link: inside the second WRITE of
// desktop_fs_write_text's largest size, so that the rest of it is still on
// its way.
constexpr uint64_t kServerEndsAfterBytes = 300'000;

fs::path write_fault_script() { return fs::path(ORVANE_TESTS_DIR) / "fixtures" / "sftp_write_fault.py"; }

class UploadTemporary : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = orvane::testing::load_sshd_env();
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    remote_ = std::make_unique<RemoteDir>(*env_);
    local_ = home_.path() / "local";
    fs::create_directories(local_);
  }
  void TearDown() override { remote_.reset(); }

  RemoteConfig cfg(uint16_t port) const {
    RemoteConfig c = orvane::testing::sshd_config(*env_, std::nullopt, env_->get("SSH_KEY_ED25519"));
    c.port = port;
    return c;
  }

  // Writes `content` to <remote>/<folder>/target.bin through `op`; the
  // error's text, or "written".
  std::string write(WriteOp op, const RemoteConfig& c, const std::string& folder, const std::string& content,
                    const SftpSessionOptions& options, CancelToken token = {}) {
    return orvane::testing::write_target(op, c, fs::path(remote_->path(folder)) / "target.bin", local_, content, options,
                                         std::move(token));
  }

  // The "sftp" subsystem of an sshd whose SFTP server ends when the test
  // says so (end_server_once_crossed). Once the mark has been taken, later
  // channels get the system's server itself: a removal's channel then waits
  // for no interpreter to start, which on a loaded machine took much of the
  // removal's bound.
  static std::string ended_on_mark_subsystem() {
    const std::string mark = std::string(SshdVariant::kPeerMark) + "/" + kEndMark;
    return "Subsystem sftp test -e " + mark + ".taken && exec " + kSystemSftpServer + " || exec /usr/bin/python3 " +
           write_fault_script().string() + " end_on_mark " + kSystemSftpServer + " " + mark;
  }
  // Ends the session's SFTP server once kServerEndsAfterBytes of ours have
  // crossed the relay (or the write has ended first). Counted at the relay,
  // not where the server reads them: on a loaded machine the sshd may hold
  // many of them before a slow SFTP server takes them in.
  static void end_server_once_crossed(const SshdVariant& sshd, const orvane::testing::TcpRelay& relay,
                                      std::future<std::string>& job) {
    while (relay.bytes_to_server() < kServerEndsAfterBytes && job.wait_for(5ms) != std::future_status::ready) {
    }
    std::ofstream(sshd.peer_dir() / kEndMark);
  }
  static constexpr char kEndMark[] = "end";

  std::optional<orvane::testing::SshdEnv> env_;
  TempHome home_;
  std::unique_ptr<RemoteDir> remote_;
  fs::path local_;
};

// The SFTP session fails while the link lives: the temporary file is gone
// when the operation ends, and the target keeps its old content. "none"
// shows that the fault's wrapper itself writes files soundly. The host takes
// no second connection, so the removal goes on the session's own: through
// its client where that still answers, else on a new channel beside it.
TEST_F(UploadTemporary, ASessionThatFailsOnALiveLinkLeavesNoTemporaryFile) {
  ASSERT_TRUE(fs::exists(kSystemSftpServer));
  struct Case {
    const char* mode;
    WriteOp op;
    // The start of the error's text; empty: the write succeeds.
    std::string error;
  };
  const Case kCases[] = {
      {"none", WriteOp::kJobUpload, ""},
      {"none", WriteOp::kDesktopWrite, ""},
      // The client's time-out: only the job's options can shorten it.
      {"mute_writes", WriteOp::kJobUpload, "传输错误: "},
      {"end_at_write", WriteOp::kJobUpload, "传输错误: "},
      {"end_at_write", WriteOp::kDesktopUpload, ""},
      {"end_at_write", WriteOp::kDesktopWrite, ""},
      // A failure status: the write's own client removes the file.
      {"fail_writes", WriteOp::kJobUpload, "传输错误: "},
      {"fail_writes", WriteOp::kDesktopWrite, ""},
  };
  // A few pieces of WRITE, well inside one window of them.
  const std::string content = random_bytes(200 * 1024 + 3, 5);
  SftpSessionOptions options;
  // Short, as the time-out is what fails "mute_writes"; above what a loaded
  // machine takes to start the subsystem.
  options.response_timeout = 6s;
  // The removal on a new channel starts the subsystem once more.
  options.cleanup_bound = 10s;
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.mode) + ", " + write_op_name(c.op));
    // A folder of each case's own: what one case leaves is never taken for
    // what another left.
    const std::string folder = "case-" + std::to_string(++run);
    remote_->write(folder + "/target.bin", kOldContent);
    SshdVariant sshd(*env_, {"Subsystem sftp /usr/bin/python3 " + write_fault_script().string() + " " + c.mode + " " +
                             kSystemSftpServer});
    orvane::testing::TcpRelay relay(sshd.port());
    relay.refuse_after(1);
    const std::string outcome = write(c.op, cfg(relay.port()), folder, content, options);
    const bool fails = std::string_view(c.mode) != "none";
    if (fails) {
      EXPECT_NE(outcome, "written");
      EXPECT_TRUE(outcome.starts_with(c.error)) << outcome;
    } else {
      EXPECT_EQ(outcome, "written");
    }
    EXPECT_EQ(names_in(remote_->local() / folder), std::vector<std::string>{"target.bin"}) << "after: " << outcome;
    EXPECT_EQ(orvane::testing::read_file(remote_->local() / folder / "target.bin"), fails ? kOldContent : content);
  }
}

// The server stops answering WRITEs, and the link freezes once every byte of
// them has arrived: the job's connection still lives (its watchdog waits far
// longer) when the reply time-out fails the upload, and nothing can reach the
// server to remove the temporary file. The removal gives up within its own
// bound instead of waiting for the watchdog.
TEST_F(UploadTemporary, ARemovalThatCannotGetThroughEndsWithinItsBound) {
  ASSERT_TRUE(fs::exists(kSystemSftpServer));
  remote_->write("target.bin", kOldContent);
  SshdVariant sshd(*env_, {"Subsystem sftp /usr/bin/python3 " + write_fault_script().string() + " mute_writes " +
                           kSystemSftpServer});
  orvane::testing::TcpRelay relay(sshd.port());
  const std::string content = random_bytes(200 * 1024 + 3, 6);
  SftpSessionOptions options;
  options.response_timeout = 4s;
  options.cleanup_bound = 2s;
  auto job = std::async(std::launch::async, [&] {
    return write(WriteOp::kJobUpload, cfg(relay.port()), "", content, options);
  });
  bool arrived = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       !arrived && std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(remote_->local(), ec)) {
      const bool part = e.path().filename().string().starts_with(".target.bin.");
      if (part && e.file_size(ec) == content.size()) arrived = true;
    }
    if (!arrived && job.wait_for(5ms) == std::future_status::ready) break;
  }
  relay.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(arrived) << "the temporary file never held the whole content";
  ASSERT_EQ(job.wait_for(60s), std::future_status::ready) << "the job hangs on the frozen link";
  const auto took = std::chrono::steady_clock::now() - frozen;
  const std::string outcome = job.get();
  // The last WRITEs' answers never came: the data did not all arrive, and
  // the temporary file that stays is named.
  std::vector<std::string> left;
  for (const auto& name : names_in(remote_->local())) {
    if (name != "target.bin") left.push_back(name);
  }
  ASSERT_EQ(left.size(), 1u) << outcome;
  EXPECT_EQ(outcome, std::string("传输错误: SFTP flush 失败: ") + remote_->path("target.bin") + ": " +
                         transfer_texts::kNotAllWritten +
                         "Timeout: the SFTP server stopped answering (no reply to WRITE in 4 s)" +
                         texts::kTemporaryLeftAt + remote_->path(left.front()));
  // At most the reply time-out and the removal's bound; the watchdog would
  // have waited 80 s.
  EXPECT_LT(took, 4s + 2s + 6s);
  EXPECT_EQ(orvane::testing::read_file(remote_->local() / "target.bin"), kOldContent);
}

// The session's SFTP server ends (killed, say) while a write is still on
// its way over a slow uplink: up to a socket's buffer of our own bytes is
// still queued behind the dead channel's data, and whatever the removal
// sends on the connection waits until they have crossed, longer here than
// the removal's bound of 3 s. Their crossing is the link's time, not the
// server's, which can still be reached: the temporary file goes. (What
// desktop_fs_upload writes waits for each 8 KiB WRITE's reply before the
// next, so it leaves next to nothing queued; the other two keep a socket's
// buffer of WRITE data on the way.)
TEST_F(UploadTemporary, OurBytesQueuedOnASlowUplinkDoNotUseUpTheRemovalsBound) {
  ASSERT_TRUE(fs::exists(kSystemSftpServer));
  const WriteOp kOps[] = {WriteOp::kJobUpload, WriteOp::kDesktopUpload, WriteOp::kDesktopWrite};
  const std::string content = random_bytes(1'500'000, 12);
  // Twice the usual bound: what is left of it once our bytes have crossed
  // (about 9 s of them) is all a loaded machine's sshd has to start the
  // removal's channel and server, and 3 s fell short on 2 busy cores. Still
  // well short of the crossing, so a bound that counted it runs out first.
  SftpSessionOptions options;
  options.cleanup_bound = 6s;
  int run = 0;
  for (const WriteOp op : kOps) {
    SCOPED_TRACE(write_op_name(op));
    const std::string folder = "queued-" + std::to_string(++run);
    remote_->write(folder + "/target.bin", kOldContent);
    SshdVariant sshd(*env_, {ended_on_mark_subsystem()});
    orvane::testing::TcpRelay relay(sshd.port(), orvane::testing::RelayThrottle{kSlowUplinkBytesPerSecond, 1400});
    // No second connection: the removal that a new one would do beside it
    // must not hide how the one on the job's connection fares.
    relay.refuse_after(1);
    auto job = std::async(std::launch::async,
                          [&] { return write(op, cfg(relay.port()), folder, content, options); });
    end_server_once_crossed(sshd, relay, job);
    ASSERT_EQ(job.wait_for(120s), std::future_status::ready) << "the write hangs";
    const std::string outcome = job.get();
    EXPECT_NE(outcome, "written");
    EXPECT_EQ(names_in(remote_->local() / folder), std::vector<std::string>{"target.bin"}) << "after: " << outcome;
    EXPECT_EQ(orvane::testing::read_file(remote_->local() / folder / "target.bin"), kOldContent);
  }
}

// The session's SFTP server ends as above, once every byte of the upload is
// in the socket, and while the removal still waits behind our bytes the link
// freezes or the job is cancelled. The wait for our bytes lasts only while
// the link takes them, and a cancel ends it at once (a removal on a
// connection of its own may follow, within what is left of the bound): the
// job ends within the bound, and the old content stays.
TEST_F(UploadTemporary, AFreezeOrACancelWhileOurQueuedBytesCrossEndsTheRemovalWithinItsBound) {
  ASSERT_TRUE(fs::exists(kSystemSftpServer));
  struct Case {
    const char* name;
    bool cancels;
  };
  const Case kCases[] = {{"the link freezes", false}, {"the job is cancelled", true}};
  // A WRITE of the server's largest size and one of 120 kB, which the socket
  // takes whole before the server ends: some 90 kB are still to cross then,
  // and the link slows down to make them last.
  const std::string content = random_bytes(261'120 + 120'000, 13);
  const auto bound = SftpSessionOptions{}.cleanup_bound;
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "stopped-" + std::to_string(++run);
    remote_->write(folder + "/target.bin", kOldContent);
    SshdVariant sshd(*env_, {ended_on_mark_subsystem()});
    orvane::testing::TcpRelay relay(sshd.port(), orvane::testing::RelayThrottle{kSlowUplinkBytesPerSecond, 1400});
    // No second connection: the removal that a new one would do beside it
    // must not hide how the one on the job's connection fares.
    relay.refuse_after(1);
    CancelToken token;
    auto job = std::async(std::launch::async, [&] {
      return write(WriteOp::kJobUpload, cfg(relay.port()), folder, content, SftpSessionOptions{}, token);
    });
    end_server_once_crossed(sshd, relay, job);
    relay.set_upstream_rate(kSlowerUplinkBytesPerSecond);
    // Three seconds of our bytes past the server's end: the channel's close
    // has reached the job, whose removal waits behind the rest.
    const uint64_t into_the_queue = relay.bytes_to_server() + 3 * kSlowerUplinkBytesPerSecond;
    while (relay.bytes_to_server() < into_the_queue && job.wait_for(5ms) != std::future_status::ready) {
    }
    ASSERT_NE(job.wait_for(0s), std::future_status::ready) << "the job ended first: " << job.get();
    if (c.cancels) {
      token.cancel();
    } else {
      relay.freeze();
    }
    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_EQ(job.wait_for(60s), std::future_status::ready) << "the removal waits on";
    const auto took = std::chrono::steady_clock::now() - stopped;
    const std::string outcome = job.get();
    if (c.cancels) {
      EXPECT_EQ(outcome, "操作已取消");
    } else {
      EXPECT_NE(outcome, "written");
    }
    // The bound, and room for a loaded machine; the connection's watchdog
    // would have waited 80 s.
    EXPECT_LT(took, bound + 3s) << outcome;
    EXPECT_EQ(orvane::testing::read_file(remote_->local() / folder / "target.bin"), kOldContent);
  }
}

// A cancel or a cut while an upload crawls over a slow uplink (20 and 5
// kB/s, acknowledged in bursts as a relay does, one for all connections):
// the job's connection is gone, and its temporary file is removed on a
// connection of its own within the default bound, which the login and the
// removal over that uplink must fit in, whatever the job's connection still
// had queued. The twin: the same upload over the 20 kB/s uplink, left alone,
// is written.
TEST_F(UploadTemporary, ACancelOrACutOnASlowUplinkLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    size_t bytes_per_second;
    enum { kNothing, kCancel, kCut } fault;
    WriteOp op = WriteOp::kJobUpload;
  };
  const Case kCases[] = {
      {"20 kB/s, left alone", 20'000, Case::kNothing},
      {"20 kB/s, cancelled", 20'000, Case::kCancel},
      {"5 kB/s, cancelled", 5'000, Case::kCancel},
      {"5 kB/s, cut", 5'000, Case::kCut},
      // The program's shutdown stops desktop_fs_upload as a cancel stops a job.
      {"20 kB/s, desktop_fs_upload, shut down", 20'000, Case::kCancel, WriteOp::kDesktopUpload},
  };
  const SftpSessionOptions options;
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "slow-" + std::to_string(++run);
    remote_->write(folder + "/target.bin", kOldContent);
    // Small enough to cross in a few seconds at 20 kB/s.
    const std::string content = random_bytes(c.fault == Case::kNothing ? 60'000 : 400'000, 50 + run);
    // One uplink for all connections: what the job's connection still has
    // queued holds up the removal's.
    orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()),
                                    orvane::testing::RelayThrottle{c.bytes_per_second, 1400, false, true});
    CancelToken token;
    auto job = std::async(std::launch::async, [&] {
      return write(c.op, cfg(relay.port()), folder, content, options, token);
    });
    if (c.fault != Case::kNothing) {
      // The temporary file exists, and the data has begun to cross.
      bool created = false;
      for (const auto deadline = std::chrono::steady_clock::now() + 60s;
           !created && std::chrono::steady_clock::now() < deadline;) {
        for (const auto& name : names_in(remote_->local() / folder)) created = created || name.starts_with(".target");
        if (!created && job.wait_for(5ms) == std::future_status::ready) break;
      }
      ASSERT_TRUE(created) << "no temporary file appeared";
      // Long enough for the job's socket to hold much of ours.
      const uint64_t mark = relay.bytes_to_server() + 30'000;
      while (relay.bytes_to_server() < mark && job.wait_for(5ms) != std::future_status::ready) {
      }
      ASSERT_NE(job.wait_for(0s), std::future_status::ready) << "the job ended first: " << job.get();
      if (c.fault == Case::kCancel) {
        token.cancel();
      } else {
        relay.cut();
      }
    }
    ASSERT_EQ(job.wait_for(90s), std::future_status::ready) << "the upload hangs";
    const std::string outcome = job.get();
    if (c.fault == Case::kNothing) {
      EXPECT_EQ(outcome, "written");
      continue;
    }
    EXPECT_NE(outcome, "written");
    EXPECT_EQ(names_in(remote_->local() / folder), std::vector<std::string>{"target.bin"}) << "after: " << outcome;
    EXPECT_EQ(orvane::testing::read_file(remote_->local() / folder / "target.bin"), kOldContent);
  }
}

// Uploads through a relay to the private test sshd, slowed so that the
// transfer is still running when the link fails.
class UploadTemporaryLink : public UploadTemporary {
 protected:
  void SetUp() override {
    UploadTemporary::SetUp();
    if (HasFatalFailure()) return;
    big_ = random_bytes((8u << 20) + 77, 9);
    remote_->write("target.bin", kOldContent);
    relay_ = std::make_unique<orvane::testing::TcpRelay>(static_cast<uint16_t>(env_->port()),
                                                         orvane::testing::RelayThrottle{2u << 20, 16384});
  }
  void TearDown() override {
    relay_.reset();
    UploadTemporary::TearDown();
  }

  // Starts the upload job and waits until its temporary file holds bytes.
  // A job that ends before that never reached what these tests look at (a
  // busy machine's login has outlasted their short keepalive bounds): it is
  // started again, twice at most.
  std::future<std::string> start_upload(const SftpSessionOptions& options) {
    std::string ended_early;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto job = std::async(std::launch::async, [this, options] {
        return write(WriteOp::kJobUpload, cfg(relay_->port()), "", big_, options);
      });
      for (const auto deadline = std::chrono::steady_clock::now() + 30s;
           std::chrono::steady_clock::now() < deadline;) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(remote_->local(), ec)) {
          if (e.path().filename().string().starts_with(".target.bin.") && e.file_size(ec) > 0) return job;
        }
        if (job.wait_for(5ms) == std::future_status::ready) break;
      }
      if (job.wait_for(0s) != std::future_status::ready) {
        ADD_FAILURE() << "no temporary file with bytes appeared in 30 s";
        return job;
      }
      ended_early += "\n  " + job.get();
    }
    ADD_FAILURE() << "no temporary file with bytes appeared; the job ended each time before:" << ended_early;
    std::promise<std::string> ended;
    ended.set_value(ended_early);
    return ended.get_future();
  }

  std::string big_;
  std::unique_ptr<orvane::testing::TcpRelay> relay_;
};

// A cut link ends the job's connection; the relay takes a new one at once,
// and the temporary file is removed through it.
TEST_F(UploadTemporaryLink, ACutLinkLeavesNoTemporaryFileWhereANewConnectionGetsThrough) {
  SftpSessionOptions options;
  // The point is that a new connection is tried, not how fast a loaded
  // machine logs in.
  options.cleanup_bound = 15s;
  auto job = start_upload(options);
  relay_->cut();
  ASSERT_EQ(job.wait_for(30s), std::future_status::ready);
  const std::string outcome = job.get();
  EXPECT_NE(outcome, "written");
  EXPECT_NE(outcome, "操作已取消");
  EXPECT_EQ(names_in(remote_->local()), std::vector<std::string>{"target.bin"}) << "after: " << outcome;
  EXPECT_EQ(orvane::testing::read_file(remote_->local() / "target.bin"), kOldContent);
}

// A frozen link answers nothing, neither on the job's connection nor to a
// new one: the job still ends within its bounds (the reply time-out or the
// connection's watchdog, then the clean-up's bound) with the old content in
// place; the temporary file may stay.
TEST_F(UploadTemporaryLink, AFrozenLinkEndsTheJobWithinItsBounds) {
  SftpSessionOptions options;
  options.response_timeout = 3s;
  options.ssh.keepalive_interval = 1s;
  options.ssh.max_unanswered_keepalives = 2;
  options.cleanup_bound = 2s;
  auto job = start_upload(options);
  relay_->freeze();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_EQ(job.wait_for(60s), std::future_status::ready) << "the job hangs on the frozen link";
  const auto took = std::chrono::steady_clock::now() - frozen;
  const std::string outcome = job.get();
  EXPECT_NE(outcome, "written");
  EXPECT_NE(outcome, "操作已取消");
  // About 3 s to notice the silence (the reply time-out or the watchdog),
  // 2 s of clean-up, and room for a loaded machine.
  EXPECT_LT(took, 12s);
  EXPECT_EQ(orvane::testing::read_file(remote_->local() / "target.bin"), kOldContent);
}

}  // namespace
}  // namespace orvane::remote_fs
