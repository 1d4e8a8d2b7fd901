// Stops while a download's data is still flowing (a long link in front of the
// private test sshd, so the bytes arrive for a while): a cancel of the job,
// and the program's shutdown under a running remote_fs_download command, in
// the program and through orvane-dev-invoke (a cancel sent while the call
// runs, SIGTERM, and a reader of its output that leaves). Each must end within a bound and leave nothing in the
// download folder: neither a final file nor the temporary one. (A cancel on a
// link that has gone silent is in transfer_jobs_test.cc.)
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <future>
#include <utility>
#include <vector>
#include <thread>

#include "launch/dev_invoke_process.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "remote_fs/transfer_jobs.h"
#include "ssh/tcp_relay.h"
#include "transfer_fixture.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;
using orvane::testing::names_in;
using orvane::testing::Recorder;
using orvane::testing::RemoteDir;
using orvane::testing::TempHome;
namespace fs = std::filesystem;

constexpr size_t kBigBytes = (21u << 20) + 12345;
// Each way: enough that the file takes a good second to arrive.
constexpr auto kLinkDelay = 150ms;
// From the stop to the end of the job or the program.
constexpr auto kStopBound = 5s;

class TransferStop : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = orvane::testing::load_sshd_env();
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    remote_ = std::make_unique<RemoteDir>(*env_);
    remote_->write("big.bin", orvane::testing::random_bytes(kBigBytes, 7));
    local_ = home_.path() / "local";
    fs::create_directories(local_);
    relay_ = std::make_unique<orvane::testing::TcpRelay>(static_cast<uint16_t>(env_->port()));
    relay_->set_delay(kLinkDelay);
  }
  void TearDown() override {
    relay_.reset();
    remote_.reset();
  }

  // True once some file in the download folder holds bytes, that is once
  // data is in flight; false when none did within the bound. Through the
  // tool on two loaded cores the first bytes took about 20 s (a program to
  // start, then a connection over the long link), once more than 30 s.
  bool wait_for_first_bytes() const {
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(local_, ec)) {
        if (e.is_regular_file(ec) && e.file_size(ec) > 0) return true;
      }
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The arguments of a remote_fs_download of big.bin through the link.
  Json download_args(uint64_t cancel_token_id) const {
    const Json cfg = {{"host", env_->host()},     {"port", static_cast<unsigned>(relay_->port())},
                      {"username", env_->user()}, {"password", nullptr},
                      {"privateKey", env_->get("SSH_KEY_ED25519")}, {"installRoot", "~/orvane"},
                      {"remotePort", 1u},         {"localPort", 1u}};
    return Json{{"cfg", cfg},
                {"taskId", 5u},
                {"paths", {remote_->path("big.bin")}},
                {"localDir", local_.string()},
                {"cancelTokenId", cancel_token_id},
                {"onEvent", "__CHANNEL__:41"}};
  }

  std::optional<orvane::testing::SshdEnv> env_;
  TempHome home_;
  std::unique_ptr<RemoteDir> remote_;
  std::unique_ptr<orvane::testing::TcpRelay> relay_;
  fs::path local_;
};

TEST_F(TransferStop, CancelWhileDataFlowsEndsAtOnceAndLeavesNoFile) {
  auto cfg = orvane::testing::sshd_config(*env_, std::nullopt, env_->get("SSH_KEY_ED25519"));
  cfg.port = relay_->port();
  CancelToken token;
  Recorder rec;
  const TransferJobFrame frame{cfg, 3, token, rec.sink(), {}};
  auto job = std::async(std::launch::async,
                        [&] { return run_download_job(frame, {remote_->path("big.bin")}, local_.string()); });
  const bool flowing = wait_for_first_bytes();
  token.cancel();
  ASSERT_EQ(job.wait_for(kStopBound), std::future_status::ready);
  auto r = job.get();
  ASSERT_TRUE(flowing) << "no byte arrived";
  ASSERT_FALSE(r) << "the download ended before the cancel";
  EXPECT_EQ(r.error().display(), "操作已取消");
  EXPECT_EQ(names_in(local_), std::vector<std::string>{});
}

TEST_F(TransferStop, ShutdownWhileDataFlowsEndsWithinTheBoundAndLeavesNoFile) {
  HeadlessHost host;
  Program program(host);
  auto answer = std::make_shared<std::promise<Reply>>();
  auto reply = answer->get_future();
  Call call;
  call.name = "remote_fs_download";
  call.payload = download_args(601);
  call.respond = [answer](Reply r) { answer->set_value(std::move(r)); };
  ASSERT_TRUE(program.dispatcher().dispatch_command(std::move(call)));
  const bool flowing = wait_for_first_bytes();
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(program.shutdown(kStopBound));
  EXPECT_LT(std::chrono::steady_clock::now() - started, kStopBound);
  ASSERT_TRUE(flowing) << "no byte arrived";
  ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
  const Reply r = reply.get();
  ASSERT_FALSE(r) << "the download ended before the shutdown";
  EXPECT_EQ(names_in(local_), std::vector<std::string>{});
}

// Through orvane-dev-invoke: a cancel sent while the download's call runs
// reaches it. Answers to requests with an id carry it, in whatever order the
// calls end; those without one keep the order of their requests.
TEST_F(TransferStop, ACancelThroughTheToolEndsADownloadWhileItsCallRuns) {
  const bool kWithIds[] = {true, false};
  uint64_t token = 602;
  for (const bool ids : kWithIds) {
    SCOPED_TRACE(ids ? "with ids" : "without ids");
    auto id = [ids](const char* id) { return ids ? std::optional<Json>(id) : std::nullopt; };
    orvane::testing::DevInvokeProcess tool;
    ASSERT_TRUE(tool.request("remote_fs_download", download_args(token), id("download")));
    ASSERT_TRUE(wait_for_first_bytes()) << "no byte arrived";
    ASSERT_TRUE(tool.request("remote_fs_cancel", {{"cancelTokenId", token}}, id("cancel")));
    const auto cancelled = std::chrono::steady_clock::now();
    std::vector<Json> answers;
    for (int i = 0; i < 2; ++i) answers.push_back(tool.answer(30s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, kStopBound);
    const Json download = ids ? Json{{"id", "download"}, {"error", "操作已取消"}} : Json{{"error", "操作已取消"}};
    const Json cancel = ids ? Json{{"id", "cancel"}, {"ok", nullptr}} : Json{{"ok", nullptr}};
    if (ids && answers[0] == cancel) std::swap(answers[0], answers[1]);
    EXPECT_EQ(answers, (std::vector<Json>{download, cancel}));
    EXPECT_EQ(names_in(local_), std::vector<std::string>{});
    ASSERT_TRUE(tool.finish(kStopBound));
    EXPECT_EQ(tool.exit_code(), 0);
    ++token;
  }
}

// SIGTERM to orvane-dev-invoke while a download's call runs shuts the
// program down as closing the window does: the call is answered, the partial
// file removed, and the tool ends by the signal within the bound.
TEST_F(TransferStop, SigtermToTheToolDuringADownloadRemovesThePartialFile) {
  orvane::testing::DevInvokeProcess tool;
  ASSERT_TRUE(tool.request("remote_fs_download", download_args(603)));
  ASSERT_TRUE(wait_for_first_bytes()) << "no byte arrived";
  tool.signal(SIGTERM);
  ASSERT_TRUE(tool.wait_exit(kStopBound)) << "the tool did not end";
  EXPECT_EQ(tool.exit_signal(), SIGTERM);
  const Json answer = tool.answer(kStopBound);
  EXPECT_TRUE(answer.is_object() && answer.contains("error")) << answer.dump();
  EXPECT_EQ(names_in(local_), std::vector<std::string>{});
}

// A reader of the tool's output that leaves while a download's call runs
// ends the tool as the end of its input would, without waiting for the
// download: the next answer it cannot write shuts the program down, the
// partial file is removed, and the tool exits 1 saying why. While the reader
// reads, the same call is answered and the download goes on.
TEST_F(TransferStop, AReaderThatLeavesDuringADownloadEndsTheToolAndRemovesThePartialFile) {
  orvane::testing::DevInvokeProcess tool;
  ASSERT_TRUE(tool.request("remote_fs_download", download_args(604), Json("download")));
  ASSERT_TRUE(wait_for_first_bytes()) << "no byte arrived";
  const Json log_file = {{"id", "log"}, {"ok", (home_.app_data() / "desktop.log").string()}};
  ASSERT_TRUE(tool.request("desktop_log_file", Json::object(), Json("log")));
  EXPECT_EQ(tool.answer(30s), log_file);
  EXPECT_FALSE(tool.wait_exit(0ms));

  tool.close_output();
  ASSERT_TRUE(tool.request("desktop_log_file", Json::object(), Json("log")));
  ASSERT_TRUE(tool.wait_exit(kStopBound)) << "the tool did not end";
  EXPECT_EQ(tool.exit_signal(), 0);
  EXPECT_EQ(tool.exit_code(), 1);
  EXPECT_NE(tool.error_output().find("orvane-dev-invoke: writing the output failed: Broken pipe\n"),
            std::string::npos)
      << tool.error_output();
  EXPECT_EQ(names_in(local_), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvane::remote_fs
