// The transfer commands through the dispatcher, as the page calls them: the
// records arrive on the onEvent channel, the reply comes after them, and an
// upload or delete drops the listings it changed from the cache.
#include <gtest/gtest.h>

#include "lib/headless_host.h"
#include "lib/program.h"
#include "remote_fs/cache.h"
#include "support/dispatch_call.h"
#include "transfer_fixture.h"

namespace orvane::remote_fs {
namespace {

using orvane::testing::RemoteDir;
using orvane::testing::TempHome;
namespace fs = std::filesystem;

class TransferCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = orvane::testing::load_sshd_env();
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    remote_ = std::make_unique<RemoteDir>(*env_);
    program_ = std::make_unique<Program>(host_);
  }
  void TearDown() override {
    // The program goes first, while the remote folder its commands work in still exists. Both
    // pointers are null if SetUp stopped at a missing sshd, which reset() accepts.
    program_.reset();
    remote_.reset();
  }
  Json cfg() const {
    return Json{{"host", env_->host()},     {"port", static_cast<unsigned>(env_->port())},
                {"username", env_->user()}, {"password", nullptr},
                {"privateKey", env_->get("SSH_KEY_ED25519")}, {"installRoot", "~/orvane"},
                {"remotePort", 1u},         {"localPort", 1u}};
  }
  Reply call(const std::string& name, const Json& args) {
    // An empty answer becomes an error reply, so a command the dispatcher doesn't handle fails the
    // test with a text instead of dereferencing an empty optional.
    if (auto r = orvane::testing::dispatch_call(*program_, name, args)) return std::move(*r);
    return std::unexpected("not handled");
  }
  // The messages of channel `id`, as JSON texts.
  std::vector<std::string> channel(uint64_t id) const {
    std::vector<std::string> out;
    // The host's events are not kept apart by channel, so the transfers below each use a channel
    // number of their own. Comparing dumped texts also fixes the order of the fields.
    for (const auto& e : host_.events()) {
      if (e.name == "channel" && e.payload["id"] == id) out.push_back(e.payload["message"].dump());
    }
    return out;
  }

  std::optional<orvane::testing::SshdEnv> env_;
  TempHome home_;
  HeadlessHost host_;
  std::unique_ptr<Program> program_;
  std::unique_ptr<RemoteDir> remote_;
};

// The steps build on each other: the downloaded r.txt is the source of both uploads, and the
// second upload adds to the folder that is deleted at the end.
TEST_F(TransferCommands, DownloadUploadDeleteWithRecordsOnTheChannel) {
  remote_->write("r.txt", "remote bytes");
  const fs::path local = home_.path() / "dl";
  auto r = call("remote_fs_download", {{"cfg", cfg()},
                                       {"taskId", 21u},
                                       {"paths", {remote_->path("r.txt")}},
                                       {"localDir", local.string()},
                                       {"cancelTokenId", 501u},
                                       {"onEvent", "__CHANNEL__:31"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json(nullptr));
  EXPECT_EQ(orvane::testing::read_file(local / "r.txt"), "remote bytes");
  const auto records = channel(31);
  // Only the first and last records are compared in full: files_done goes from 0 to 1 of 1, and
  // neither names a current path.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0],
            R"({"task_id":21,"state":"started","current_path":null,"files_done":0,"files_total":1,"message":null})");
  EXPECT_EQ(records[2],
            R"({"task_id":21,"state":"done","current_path":null,"files_done":1,"files_total":1,"message":null})");

  // An upload drops the cached listing of its folder (without the "/").
  const std::string hk = env_->user() + "@" + env_->host() + ":" + std::to_string(env_->port());
  // The key takes the folder as the caller wrote it, with its tilde, not the expanded path. Both
  // spellings are cached so that the checks below can show which one goes: the upload is given
  // "in/" and clears "in".
  remote_fs_listing_insert(make_cache_key(hk, remote_->tilde("in"), 0), {});
  remote_fs_listing_insert(make_cache_key(hk, remote_->tilde("in") + "/", 0), {});
  r = call("remote_fs_upload", {{"cfg", cfg()},
                                {"taskId", 22u},
                                {"localPaths", {(local / "r.txt").string()}},
                                {"remoteDir", remote_->tilde("in") + "/"},
                                {"cancelTokenId", 502u},
                                {"onEvent", "__CHANNEL__:32"}});
  // The upload fails, and the listing is dropped all the same. The error names the expanded remote
  // path although the tilde form was passed.
  ASSERT_FALSE(r) << "the folder does not exist yet";
  EXPECT_EQ(r.error(), "路径不存在: " + remote_->path("in/r.txt") + ": No such file");
  EXPECT_EQ(remote_fs_listing_get(make_cache_key(hk, remote_->tilde("in"), 0)), nullptr);
  EXPECT_NE(remote_fs_listing_get(make_cache_key(hk, remote_->tilde("in") + "/", 0)), nullptr);
  // The last record repeats the reply's error text, so a reader of the channel alone learns the
  // reason too. Its current_path is the local file, while the text names the remote one.
  EXPECT_EQ(channel(32).back(),
            Json({{"task_id", 22u}, {"state", "error"}, {"current_path", (local / "r.txt").string()},
                  {"files_done", 0u}, {"files_total", 1}, {"message", r.error()}})
                .dump());

  // Puts the folder in place for the second try and gives the delete another file to remove.
  remote_->write("in/keep", "");
  r = call("remote_fs_upload", {{"cfg", cfg()},
                                {"taskId", 23u},
                                {"localPaths", {(local / "r.txt").string()}},
                                {"remoteDir", remote_->tilde("in") + "/"},
                                {"cancelTokenId", 503u},
                                {"onEvent", "__CHANNEL__:33"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(orvane::testing::read_file(remote_->local() / "in" / "r.txt"), "remote bytes");

  // A delete drops the path and its parent.
  remote_fs_listing_insert(make_cache_key(hk, remote_->path(), 0), {});
  r = call("remote_fs_delete", {{"cfg", cfg()},
                                {"taskId", 24u},
                                {"paths", {remote_->path("in")}},
                                {"cancelTokenId", 504u},
                                {"onEvent", "__CHANNEL__:34"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(remote_->local() / "in"));
  // remote_->path() is the parent of the deleted folder; a listing cached before the delete could
  // still show "in".
  EXPECT_EQ(remote_fs_listing_get(make_cache_key(hk, remote_->path(), 0)), nullptr);
  EXPECT_EQ(channel(34).size(), 5u);  // started, keep and r.txt, in, done
}

TEST_F(TransferCommands, ArgumentsAreCheckedBeforeTheBody) {
  // Here onEvent is left out. Checking only the start of the message leaves the wording after the
  // command name open.
  auto r = call("remote_fs_delete", {{"cfg", cfg()}, {"taskId", 1u}, {"paths", {"/x"}}, {"cancelTokenId", 1u}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid args `onEvent` for command `remote_fs_delete`")) << r.error();
  // Here every argument is present, but a task id of -1 is refused.
  r = call("remote_fs_download", {{"cfg", cfg()}, {"taskId", -1}, {"paths", {"/x"}}, {"localDir", "/tmp"},
                                  {"cancelTokenId", 1u}, {"onEvent", "__CHANNEL__:1"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("invalid args `taskId` for command `remote_fs_download`")) << r.error();
}

}  // namespace
}  // namespace orvane::remote_fs
