// The transfer jobs against the private test sshd: byte-identical downloads
// and uploads (one file over 20 MiB) with their progress records, no local
// file ever overwritten, stop at the first failure, refusals of what is not a
// regular file, delete of a tree and of the root or home, cancel during a
// transfer and during a stalled link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "remote_fs/transfer_jobs.h"
#include "remote_fs/transfer_texts.h"
#include "ssh/tcp_relay.h"
#include "transfer_fixture.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;
using orvane::testing::file_sha;
using orvane::testing::names_in;
using orvane::testing::random_bytes;
using orvane::testing::record;
using orvane::testing::Recorder;
using orvane::testing::RemoteDir;
using orvane::testing::TempHome;
namespace fs = std::filesystem;

constexpr size_t kBigBytes = (21u << 20) + 12345;

class TransferJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = orvane::testing::load_sshd_env();
    if (env_) big_ = std::make_unique<std::string>(random_bytes(kBigBytes, 42));
  }
  static void TearDownTestSuite() {
    big_.reset();
    env_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    remote_ = std::make_unique<RemoteDir>(*env_);
    local_ = home_.path() / "local";
    fs::create_directories(local_);
  }
  void TearDown() override { remote_.reset(); }

  RemoteConfig cfg(std::optional<uint16_t> port = std::nullopt) const {
    auto c = orvane::testing::sshd_config(*env_, std::nullopt, env_->get("SSH_KEY_ED25519"));
    if (port) c.port = *port;
    return c;
  }
  TransferJobFrame frame(uint64_t task, Recorder& rec, CancelToken token = {}, std::optional<uint16_t> port = {}) {
    TransferJobFrame f{cfg(port), task, std::move(token), rec.sink(), {}};
    return f;
  }
  void write_local(const std::string& rel, const std::string& bytes) {
    fs::create_directories((local_ / rel).parent_path());
    std::ofstream(local_ / rel, std::ios::binary) << bytes;
  }

  static inline std::optional<orvane::testing::SshdEnv> env_;
  static inline std::unique_ptr<std::string> big_;
  TempHome home_;
  std::unique_ptr<RemoteDir> remote_;
  fs::path local_;
};

TEST_F(TransferJobs, DownloadsAreByteIdenticalWithTheirRecords) {
  remote_->write("small.txt", "hello\n");
  remote_->write("empty.bin", "");
  remote_->write("big.bin", *big_);
  const std::vector<std::string> paths = {remote_->path("small.txt"), remote_->tilde("empty.bin"),
                                          remote_->path("big.bin")};
  Recorder rec;
  const fs::path dest = local_ / "new" / "sub";  // created by the job
  auto r = run_download_job(frame(7, rec), paths, dest.string());
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rec.json(), (std::vector<std::string>{
                            record(7, "started", std::nullopt, 0, 3),
                            record(7, "progress", paths[0], 1, 3),
                            record(7, "progress", paths[1], 2, 3),
                            record(7, "progress", paths[2], 3, 3),
                            record(7, "done", std::nullopt, 3, 3),
                        }));
  EXPECT_EQ(names_in(dest), (std::vector<std::string>{"big.bin", "empty.bin", "small.txt"}));
  EXPECT_EQ(file_sha(dest / "big.bin"), sha256_hex(*big_));
  EXPECT_EQ(file_sha(dest / "small.txt"), sha256_hex("hello\n"));
  EXPECT_EQ(fs::file_size(dest / "empty.bin"), 0u);
}

TEST_F(TransferJobs, UploadsAreByteIdenticalAndKeepTheModeOfWhatTheyReplace) {
  write_local("small.txt", "new content\n");
  write_local("empty.bin", "");
  write_local("big.bin", *big_);
  remote_->write("up/small.txt", "old content that is longer than the new one\n", 0640);
  const std::vector<std::string> locals = {(local_ / "small.txt").string(), (local_ / "empty.bin").string(),
                                           (local_ / "big.bin").string()};
  Recorder rec;
  auto r = run_upload_job(frame(9, rec), locals, remote_->tilde("up"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(rec.json(), (std::vector<std::string>{
                            record(9, "started", std::nullopt, 0, 3),
                            record(9, "progress", locals[0], 1, 3),
                            record(9, "progress", locals[1], 2, 3),
                            record(9, "progress", locals[2], 3, 3),
                            record(9, "done", std::nullopt, 3, 3),
                        }));
  const fs::path up = remote_->local() / "up";
  // No temporary file is left beside the targets.
  EXPECT_EQ(names_in(up), (std::vector<std::string>{"big.bin", "empty.bin", "small.txt"}));
  EXPECT_EQ(file_sha(up / "big.bin"), sha256_hex(*big_));
  EXPECT_EQ(file_sha(up / "small.txt"), sha256_hex("new content\n"));
  EXPECT_EQ(fs::file_size(up / "empty.bin"), 0u);
  EXPECT_EQ(orvane::testing::file_mode(up / "small.txt"), 0640u);
}

// The longest names a folder takes (255 bytes, 85 CJK characters among
// them): an upload's hidden temporary file and a download's temporary one
// are cut to fit, so such names upload and download like any other.
TEST_F(TransferJobs, NamesOfTheLongestLengthUploadAndDownload) {
  std::string cjk;
  for (int i = 0; i < 85; ++i) cjk += "長";
  std::vector<std::string> names = {std::string(251, 'b') + ".bin", cjk};
  std::sort(names.begin(), names.end());
  std::vector<std::string> locals;
  std::vector<std::string> remotes;
  for (const auto& name : names) {
    ASSERT_EQ(name.size(), 255u);
    write_local("up/" + name, "content of " + name);
    locals.push_back((local_ / "up" / name).string());
    remotes.push_back(remote_->path(name));
  }
  Recorder up;
  auto uploaded = run_upload_job(frame(13, up), locals, remote_->path());
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  EXPECT_EQ(names_in(remote_->local()), names) << "no temporary file is left behind";
  Recorder down;
  auto downloaded = run_download_job(frame(14, down), remotes, (local_ / "down").string());
  ASSERT_TRUE(downloaded) << downloaded.error().display();
  EXPECT_EQ(names_in(local_ / "down"), names);
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(orvane::testing::read_file(remote_->local() / name), "content of " + name);
    EXPECT_EQ(orvane::testing::read_file(local_ / "down" / name), "content of " + name);
  }
}

TEST_F(TransferJobs, DownloadNeverOverwritesAndParallelDownloadsGetTheirOwnFiles) {
  remote_->write("a.txt", *big_);
  write_local("a.txt", "precious");
  Recorder rec1, rec2;
  auto one = std::async(std::launch::async, [&] {
    return run_download_job(frame(1, rec1), {remote_->path("a.txt")}, local_.string());
  });
  auto two = std::async(std::launch::async, [&] {
    return run_download_job(frame(2, rec2), {remote_->path("a.txt")}, local_.string());
  });
  ASSERT_TRUE(one.get());
  ASSERT_TRUE(two.get());
  EXPECT_EQ(names_in(local_), (std::vector<std::string>{"a-1.txt", "a-2.txt", "a.txt"}));
  EXPECT_EQ(orvane::testing::read_file(local_ / "a.txt"), "precious");
  EXPECT_EQ(file_sha(local_ / "a-1.txt"), sha256_hex(*big_));
  EXPECT_EQ(file_sha(local_ / "a-2.txt"), sha256_hex(*big_));
}

// This system's names hold any byte but "/" and NUL: a remote name is kept
// as it stands, also where a name from a web page would be cleaned, and a
// taken one gets the next free number.
TEST_F(TransferJobs, DownloadKeepsTheRemoteNameAsItStands) {
  const std::vector<std::string> kNames = {".env", "a:b?.txt", "back\\slash", " blank. ", "tab\there", "x*<y>|\""};
  std::vector<std::string> paths;
  for (const auto& name : kNames) {
    remote_->write(name, "content of " + name);
    paths.push_back(remote_->path(name));
  }
  paths.push_back(remote_->tilde(".env"));
  write_local(".env", "precious");
  Recorder rec;
  auto r = run_download_job(frame(1, rec), paths, local_.string());
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> want = kNames;
  want.push_back(".env-1");
  want.push_back(".env-2");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names_in(local_), want);
  for (const auto& name : kNames) {
    if (name != ".env") {
      EXPECT_EQ(orvane::testing::read_file(local_ / name), "content of " + name) << name;
    }
  }
  EXPECT_EQ(orvane::testing::read_file(local_ / ".env"), "precious");
  EXPECT_EQ(orvane::testing::read_file(local_ / ".env-1"), "content of .env");
}

TEST_F(TransferJobs, DownloadNeverWritesThroughALocalLink) {
  remote_->write("b.txt", "remote");
  const fs::path victim = home_.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, local_ / "b.txt");
  fs::create_symlink(home_.path() / "nowhere", local_ / "b.txt.part");  // a dangling link on the temporary name
  Recorder rec;
  ASSERT_TRUE(run_download_job(frame(1, rec), {remote_->path("b.txt")}, local_.string()));
  EXPECT_EQ(orvane::testing::read_file(victim), "keep");
  EXPECT_FALSE(fs::exists(home_.path() / "nowhere"));
  EXPECT_EQ(orvane::testing::read_file(local_ / "b-1.txt"), "remote");
}

TEST_F(TransferJobs, StopsAtTheFirstFailure) {
  remote_->write("a.txt", "a");
  remote_->write("c.txt", "c");
  const std::vector<std::string> paths = {remote_->path("a.txt"), remote_->path("missing.txt"),
                                          remote_->path("c.txt")};
  Recorder rec;
  auto r = run_download_job(frame(3, rec), paths, local_.string());
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  // Said once, after the path as the job resolved it.
  EXPECT_EQ(text, "路径不存在: " + remote_->path("missing.txt") + ": No such file");
  EXPECT_EQ(rec.json(), (std::vector<std::string>{
                            record(3, "started", std::nullopt, 0, 3),
                            record(3, "progress", paths[0], 1, 3),
                            record(3, "error", paths[1], 1, 3, text),
                        }));
  EXPECT_EQ(names_in(local_), (std::vector<std::string>{"a.txt"}));
}

TEST_F(TransferJobs, RefusesWhatIsNotARegularFileOrNotAPlainName) {
  remote_->write("sub/x.txt", "x");
  ::mkfifo((remote_->local() / "fifo").c_str(), 0644);
  remote_->hand_over();
  ::mkfifo((local_ / "local-fifo").c_str(), 0644);
  write_local("ok.txt", "ok");
  RemoteConfig unreachable = cfg(1);
  struct Case {
    const char* what;
    bool download;
    std::string item;
    std::string folder;
    RemoteConfig config;
    std::string error;
  };
  const Case kCases[] = {
      {"remote fifo", true, remote_->path("fifo"), local_.string(), cfg(),
       "远端错误: " + remote_->path("fifo") + ": Failure: not a regular file"},
      {"remote folder", true, remote_->path("sub/"), local_.string(), cfg(),
       "远端错误: " + remote_->path("sub/") + ": Failure: not a regular file"},
      {"dot-dot name", true, remote_->path("sub/.."), local_.string(), cfg(), "路径不合法: " + remote_->path("sub/..")},
      {"local fifo", false, (local_ / "local-fifo").string(), remote_->path(), cfg(),
       std::string("传输错误: 读取本地文件失败: ") + transfer_texts::kLocalNotRegular},
      {"missing local file, unreachable host", false, (local_ / "missing").string(), remote_->path(), unreachable,
       "传输错误: 读取本地文件失败: No such file or directory"},
      {"folder without write permission", false, (local_ / "ok.txt").string(), "", cfg(),
       "权限不足: /ok.txt: Permission denied"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Recorder rec;
    TransferJobFrame f{c.config, 5, CancelToken{}, rec.sink(), {}};
    auto r = c.download ? run_download_job(f, {c.item}, (local_ / "dl").string()) : run_upload_job(f, {c.item}, c.folder);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    EXPECT_EQ(rec.json().back(), record(5, "error", c.item, 0, 1, r.error().display()));
  }
  EXPECT_TRUE(names_in(local_ / "dl").empty());
}

TEST_F(TransferJobs, DeleteOfATreeRemovesChildrenFirstAndNeverFollowsALink) {
  remote_->write("d/a", "a");
  remote_->write("d/s/c", "c");
  remote_->write("outside/keep.txt", "keep");
  fs::create_directory_symlink(remote_->local() / "outside", remote_->local() / "d" / "link");
  remote_->hand_over();
  Recorder rec;
  auto r = run_delete_job(frame(11, rec), {remote_->tilde("d")});
  ASSERT_TRUE(r) << r.error().display();
  const auto records = rec.json();
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records.front(), record(11, "started", std::nullopt, 0, 5));
  EXPECT_EQ(records.back(), record(11, "done", std::nullopt, 5, 5));
  auto position = [&](const std::string& rel) {
    for (size_t i = 1; i + 1 < records.size(); ++i) {
      if (records[i].find("\"" + remote_->tilde(rel) + "\"") != std::string::npos) return i;
    }
    return size_t{0};
  };
  for (const char* rel : {"d/a", "d/s/c", "d/s", "d/link", "d"}) EXPECT_NE(position(rel), 0u) << rel;
  EXPECT_LT(position("d/s/c"), position("d/s"));
  EXPECT_EQ(position("d"), 5u);
  EXPECT_FALSE(fs::exists(remote_->local() / "d"));
  EXPECT_EQ(orvane::testing::read_file(remote_->local() / "outside" / "keep.txt"), "keep");
}

TEST_F(TransferJobs, DeleteRefusesTheRootAndTheHomeBeforeAnything) {
  const std::string home = env_->get("SSH_TEST_HOME");
  remote_->write("sentinel", "s");
  fs::create_directory_symlink(home, remote_->local() / "homelink");
  remote_->hand_over();
  const std::string kRefused[] = {".",        "/",           "//",         "/srv/..",          "~",
                                  "~/",       "~//./",       remote_->tilde(".."), home, home + "/./",
                                  remote_->path() + "/../../" + fs::path(home).filename().string()};
  for (const auto& p : kRefused) {
    SCOPED_TRACE(p);
    Recorder rec;
    // The first path is fine: nothing at all may happen when any is refused.
    auto r = run_delete_job(frame(1, rec), {remote_->path("sentinel"), p});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("路径不合法: ") + transfer_texts::kDeleteRefused + p);
    EXPECT_TRUE(rec.json().empty());
  }
  Recorder rec;
  auto empty = run_delete_job(frame(1, rec), {""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), std::string("路径不合法: ") + transfer_texts::kDeleteEmptyPath);
  EXPECT_TRUE(fs::exists(remote_->local() / "sentinel"));
  // A link to the home is removed as a link.
  ASSERT_TRUE(run_delete_job(frame(2, rec), {remote_->path("homelink")}));
  EXPECT_FALSE(fs::is_symlink(remote_->local() / "homelink"));
  EXPECT_TRUE(fs::exists(remote_->local() / "sentinel"));
}

TEST_F(TransferJobs, DeleteOfAMissingPathSendsNoRecord) {
  Recorder rec;
  auto r = run_delete_job(frame(1, rec), {remote_->path("nope")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "路径不存在: " + remote_->path("nope") + ": No such file");
  EXPECT_TRUE(rec.json().empty());
}

TEST_F(TransferJobs, CancelBetweenItemsAndBeforeTheFirst) {
  remote_->write("a.txt", "a");
  remote_->write("b.txt", "b");
  const std::vector<std::string> paths = {remote_->path("a.txt"), remote_->path("b.txt")};
  CancelToken token;
  Recorder rec;
  rec.on_record = [&](const RemoteFsProgress& p) {
    if (p.state == RemoteFsProgressState::Progress) token.cancel();
  };
  auto r = run_download_job(frame(4, rec, token), paths, local_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "操作已取消");
  EXPECT_EQ(rec.json(), (std::vector<std::string>{
                            record(4, "started", std::nullopt, 0, 2),
                            record(4, "progress", paths[0], 1, 2),
                            record(4, "cancelled", paths[1], 1, 2),
                        }));
  EXPECT_EQ(names_in(local_), (std::vector<std::string>{"a.txt"}));
}

// The link stops answering after the first file; a cancel must end the job
// at once, not after a time-out, and leave no partial file.
TEST_F(TransferJobs, CancelDuringAStalledDownload) {
  remote_->write("a.txt", "a");
  remote_->write("big.bin", *big_);
  orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()));
  const std::vector<std::string> paths = {remote_->path("a.txt"), remote_->path("big.bin")};
  CancelToken token;
  Recorder rec;
  std::thread canceller;
  rec.on_record = [&](const RemoteFsProgress& p) {
    if (p.state != RemoteFsProgressState::Progress) return;
    relay.freeze();
    canceller = std::thread([token]() mutable {
      std::this_thread::sleep_for(300ms);
      token.cancel();
    });
  };
  auto job = std::async(std::launch::async, [&] { return run_download_job(frame(6, rec, token, relay.port()), paths, local_.string()); });
  // Far below the 20 s reply time-out: the cancel, not a time-out, ended it.
  ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
  auto r = job.get();
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "操作已取消");
  const auto records = rec.json();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2], record(6, "error", paths[1], 1, 2, "操作已取消"));
  EXPECT_EQ(names_in(local_), (std::vector<std::string>{"a.txt"}));
}

TEST_F(TransferJobs, AStalledLinkFailsTheItemAfterTheReplyTimeout) {
  remote_->write("a.txt", "a");
  remote_->write("big.bin", *big_);
  orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()));
  const std::vector<std::string> paths = {remote_->path("a.txt"), remote_->path("big.bin")};
  Recorder rec;
  rec.on_record = [&](const RemoteFsProgress& p) {
    if (p.state == RemoteFsProgressState::Progress) relay.freeze();
  };
  TransferJobFrame f = frame(8, rec, {}, relay.port());
  // The first file's replies must come within the same time-out, on a loaded
  // machine too; the frozen link's never come.
  f.options.response_timeout = 5s;
  auto r = run_download_job(f, paths, local_.string());
  ASSERT_FALSE(r);
  // The file it was reading is named.
  EXPECT_TRUE(r.error().display().starts_with("远端错误: " + paths[1] +
                                              ": Timeout: the SFTP server stopped answering (no reply to "))
      << r.error().display();
  EXPECT_EQ(names_in(local_), (std::vector<std::string>{"a.txt"}));
}

// An upload cancelled half-way over a slow link leaves the old content, and
// its hidden temporary file is removed (on a connection of its own: the
// cancel shut the job's).
TEST_F(TransferJobs, CancelMidUploadKeepsTheOldContentAndLeavesNoTemporary) {
  write_local("target.bin", *big_);
  remote_->write("target.bin", "old");
  orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()), {4u << 20, 16384});
  CancelToken token;
  Recorder rec;
  auto job = std::async(std::launch::async, [&] {
    return run_upload_job(frame(12, rec, token, relay.port()), {(local_ / "target.bin").string()}, remote_->path());
  });
  // Until the temporary file holds bytes: the upload is in flight.
  bool flowing = false;
  for (const auto deadline = std::chrono::steady_clock::now() + 30s;
       !flowing && std::chrono::steady_clock::now() < deadline;) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(remote_->local(), ec)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(".target.bin.") && e.file_size(ec) > 0) flowing = true;
    }
    if (!flowing) std::this_thread::sleep_for(5ms);
  }
  token.cancel();
  ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
  auto r = job.get();
  ASSERT_TRUE(flowing) << "no temporary file with bytes appeared";
  ASSERT_FALSE(r) << "the upload ended before the cancel";
  EXPECT_EQ(r.error().display(), "操作已取消");
  EXPECT_EQ(orvane::testing::read_file(remote_->local() / "target.bin"), "old");
  EXPECT_EQ(names_in(remote_->local()), std::vector<std::string>{"target.bin"});
}


// An upload over an uplink so slow that one WRITE takes seconds to cross,
// with a reply time-out far shorter: the time-out bounds the server's
// answer, not our uplink, and the server answers each WRITE as soon as it
// has it, so the upload completes whole. Its twin: the same link frozen
// mid-upload fails the item within the connection's bounds, and the old
// content stays.
TEST_F(TransferJobs, AnUploadOutlastsTheReplyTimeoutOverASlowUplinkAndFailsOverAFrozenOne) {
  struct Case {
    const char* name;
    bool freezes;
  };
  const Case cases[] = {{"a slow uplink", false}, {"a slow uplink that freezes mid-upload", true}};
  // Two WRITEs of the server's largest size and a piece: at 50 kB/s each
  // takes five seconds to cross.
  const std::string body = random_bytes((512u << 10) + 4321, 11);
  write_local("slow.bin", body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remote_->write("slow.bin", "old");
    orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()), {50'000, 1400});
    Recorder rec;
    TransferJobFrame f = frame(13, rec, {}, relay.port());
    f.options.response_timeout = 1s;
    // A silent server is given three seconds.
    f.options.ssh = ssh::AsyncSshTimings{1000ms, 2};
    std::atomic<bool> done = false;
    std::jthread freezer;
    if (c.freezes) {
      freezer = std::jthread([&] {
        // Once the temporary file holds bytes, the upload is in flight.
        while (!done) {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(remote_->local(), ec)) {
            if (e.path().filename().string().starts_with(".slow.bin.") && e.file_size(ec) > 0) {
              relay.freeze();
              return;
            }
          }
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    const auto started = std::chrono::steady_clock::now();
    auto r = run_upload_job(f, {(local_ / "slow.bin").string()}, remote_->path());
    const auto took = std::chrono::steady_clock::now() - started;
    done = true;
    if (freezer.joinable()) freezer.join();
    if (!c.freezes) {
      ASSERT_TRUE(r) << r.error().display() << " after " << took / 1ms << " ms";
      EXPECT_EQ(file_sha(remote_->local() / "slow.bin"), sha256_hex(body));
      EXPECT_GT(took, 5s) << "the link was not slow";
      continue;
    }
    ASSERT_FALSE(r) << "the upload ended before the freeze";
    // At most the upload's own time and the connection's silence bound, with
    // slack for a loaded machine.
    EXPECT_LT(took, 30s);
    EXPECT_EQ(orvane::testing::read_file(remote_->local() / "slow.bin"), "old");
  }
}

}  // namespace
}  // namespace orvane::remote_fs
