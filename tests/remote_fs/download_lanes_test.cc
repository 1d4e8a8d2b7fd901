// Downloads that read through further SFTP channels of their connection
// (transfer_stream.h): a large file through three, a small one through one
// only, and a server that will not start a second SFTP server still gives the
// whole file through the first. Against an sshd of the test's own whose
// "sftp" subsystem is a wrapper around the real SFTP server: it counts its
// starts in the peer folder and can refuse every start after the first.
// And a link that freezes while a large file arrives through three channels
// ends the download after one reply time-out, through a relay in front of the
// private test sshd.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "remote_fs/transfer_jobs.h"
#include "ssh/tcp_relay.h"
#include "sshd_variant.h"
#include "transfer_fixture.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;

using orvane::testing::file_sha;
using orvane::testing::names_in;
using orvane::testing::random_bytes;
using orvane::testing::Recorder;
using orvane::testing::RemoteDir;
using orvane::testing::kSystemSftpServer;
using orvane::testing::SshdVariant;
using orvane::testing::TempHome;
namespace fs = std::filesystem;

// The starts of the wrapper, one line each.
int starts_in(const fs::path& file) {
  std::ifstream in(file);
  int n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

TEST(DownloadLanes, LargeFilesReadThroughThreeChannelsAndARefusedSecondFallsBackToOne) {
  auto env = orvane::testing::load_sshd_env();
  ASSERT_TRUE(env) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
  ASSERT_TRUE(fs::exists(kSystemSftpServer));
  RemoteDir remote(*env);
  TempHome home;
  struct Case {
    const char* name;
    size_t bytes;
    bool refuse_second;
    int starts;  // of the SFTP subsystem, per download job
  };
  const Case kCases[] = {
      {"small file: one channel", 64 * 1024 + 17, false, 1},
      {"large file: three channels", (9u << 20) + 4321, false, 3},
      {"large file, second start refused: one channel", (9u << 20) + 4321, true, 2},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = random_bytes(c.bytes, static_cast<uint32_t>(c.bytes));
    const std::string name = "file-" + std::to_string(++run) + ".bin";
    remote.write(name, bytes);

    SshdVariant sshd(*env, {"Subsystem sftp /bin/sh @PEER@/sftp-wrapper.sh"});
    const fs::path starts = sshd.peer_dir() / "starts";
    {
      std::ofstream script(sshd.peer_dir() / "sftp-wrapper.sh");
      script << "echo start >> '" << starts.string() << "'\n";
      if (c.refuse_second) script << "[ \"$(wc -l < '" << starts.string() << "')\" -gt 1 ] && exit 1\n";
      script << "exec " << kSystemSftpServer << "\n";
    }
    RemoteConfig cfg = orvane::testing::sshd_config(*env, std::nullopt, env->get("SSH_KEY_ED25519"));
    cfg.port = sshd.port();
    const fs::path local = home.path() / ("local-" + std::to_string(run));
    Recorder rec;
    TransferJobFrame frame{cfg, 1, {}, rec.sink(), {}};
    auto r = run_download_job(frame, {remote.path(name)}, local.string());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(names_in(local), (std::vector<std::string>{name}));
    EXPECT_EQ(file_sha(local / name), sha256_hex(bytes));
    EXPECT_EQ(starts_in(starts), c.starts);
  }
}

// The link freezes while a large file arrives through three channels: the
// first reply that does not come fails the download after the reply time-out
// of silence. The connection has been silent that long by then, so the file's
// handles on the other channels are not closed (each close would wait as
// long again); the job ends after one time-out, not three, and leaves no file.
TEST(DownloadLanes, AFrozenLinkEndsAThreeChannelDownloadAfterOneReplyTimeout) {
  auto env = orvane::testing::load_sshd_env();
  ASSERT_TRUE(env) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
  RemoteDir remote(*env);
  TempHome home;
  remote.write("big.bin", random_bytes((21u << 20) + 4321, 21));
  // A long link, so that the file is still arriving when it freezes.
  orvane::testing::TcpRelay relay(static_cast<uint16_t>(env->port()));
  relay.set_delay(150ms);
  RemoteConfig cfg = orvane::testing::sshd_config(*env, std::nullopt, env->get("SSH_KEY_ED25519"));
  cfg.port = relay.port();
  const fs::path local = home.path() / "local";
  Recorder rec;
  TransferJobFrame frame{cfg, 1, {}, rec.sink(), {}};
  // Short, as the time-out is the point; above what a loaded machine takes
  // to answer over the long link.
  const auto timeout = 5s;
  frame.options.response_timeout = timeout;
  auto job = std::async(std::launch::async,
                        [&] { return run_download_job(frame, {remote.path("big.bin")}, local.string()); });
  bool arriving = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 90s;
       !arriving && std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(local, ec)) arriving = arriving || e.file_size(ec) > 0;
    if (!arriving && job.wait_for(2ms) == std::future_status::ready) break;
  }
  relay.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  ASSERT_TRUE(arriving) << "no byte arrived";
  ASSERT_EQ(job.wait_for(60s), std::future_status::ready) << "the download hangs on the frozen link";
  const auto took = std::chrono::steady_clock::now() - frozen;
  auto r = job.get();
  ASSERT_FALSE(r) << "the download ended before the freeze";
  // The file that was being read is named.
  EXPECT_EQ(r.error().display(), "远端错误: " + remote.path("big.bin") +
                                     ": Timeout: the SFTP server stopped answering (no reply to READ in " +
                                     std::to_string(timeout / 1s) + " s)");
  // One time-out, and room for a loaded machine; each further close that
  // waited would add another.
  EXPECT_LT(took, 2 * timeout);
  EXPECT_EQ(names_in(local), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::remote_fs
