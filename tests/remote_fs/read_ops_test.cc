// The session opener and the read operations against the private test sshd:
// a tree with links, a dangling link, a FIFO, unreadable entries and 10,000
// entries; wrong credentials; a stalled and a slow link.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "remote_fs/read_ops.h"
#include "remote_fs/sftp_session.h"
#include "remote_tree.h"
#include "ssh/ssh_test_util.h"
#include "ssh/tcp_relay.h"
#include "support/temp_home.h"
#include "util/base64.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;
using orvane::testing::RemoteTree;
using orvane::testing::TempHome;

// Key login only: no password is set, so a test that succeeds with this config has authenticated
// with the key.
RemoteConfig key_config(const orvane::testing::SshdEnv& env) {
  return orvane::testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
}

// Lets tests look entries up without relying on the listing's order. Should a name occur twice,
// the later entry replaces the earlier one, so counts are checked on the original list.
std::map<std::string, RemoteFsEntry> by_name(const std::vector<RemoteFsEntry>& list) {
  std::map<std::string, RemoteFsEntry> out;
  for (const auto& e : list) out[e.name] = e;
  return out;
}

// The tree with its 10,000 extra entries is built once and shared by the whole suite, so tests
// must leave it as they found it. The temporary home is a normal member and is new for each test.
class RemoteFsReadOps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = orvane::testing::load_sshd_env();
    if (env_) tree_ = std::make_unique<RemoteTree>(*env_, true);
  }
  // The tree goes first because it holds a reference into env_.
  static void TearDownTestSuite() {
    tree_.reset();
    env_.reset();
  }
  // Checked for each test rather than once for the suite, so that every test reports the missing
  // sshd. Without an environment tree_ is null, which is why env_ is asserted first.
  void SetUp() override {
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    ASSERT_TRUE(tree_->ready());
  }
  static inline std::optional<orvane::testing::SshdEnv> env_;
  static inline std::unique_ptr<RemoteTree> tree_;
  TempHome home_;
};

TEST_F(RemoteFsReadOps, OpenerResolvesTheHomeAndStartsSftp) {
  auto s = open_sftp_session(key_config(*env_));
  ASSERT_TRUE(s) << display_desktop_error(s.error());
  EXPECT_EQ(s->home, env_->get("SSH_TEST_HOME"));
  EXPECT_EQ(s->sftp->server().version, 3u);
  auto attrs = s->sftp->stat(s->home);
  ASSERT_TRUE(attrs) << attrs.error().text;
  // The top four of the 16 mode bits give the file type, and 0x4000 is a directory. For a home of
  // mode 0755 the value is 0x41ED, and masking it leaves 0x4000.
  EXPECT_EQ(*attrs->permissions & 0xF000u, 0x4000u);
}

TEST_F(RemoteFsReadOps, ListingOfATreeWithLinksFifoAndUnreadableEntries) {
  auto list = sftp_list_dir(key_config(*env_), tree_->path(), CancelToken{});
  ASSERT_TRUE(list) << list.error().display();
  auto entries = by_name(*list);
  EXPECT_FALSE(entries.contains("."));
  EXPECT_FALSE(entries.contains(".."));
  struct Case {
    const char* name;
    const char* kind;
    std::optional<std::string> target;
  };
  // A listing describes links themselves: link-to-sub is a symlink with its stored text as target,
  // not a directory. Entries the account cannot open, secret.txt and locked, still appear with
  // their kind.
  const Case kCases[] = {
      {"a.txt", "file", std::nullopt},
      {"sub", "dir", std::nullopt},
      {"empty", "dir", std::nullopt},
      {"link-to-a", "symlink", "a.txt"},
      {"link-to-sub", "symlink", "sub"},
      {"dangling", "symlink", "does-not-exist"},
      {"fifo", "other", std::nullopt},
      {"secret.txt", "file", std::nullopt},
      {"locked", "dir", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(entries.contains(c.name));
    const auto& e = entries[c.name];
    EXPECT_EQ(kind_name(e.kind), c.kind);
    EXPECT_EQ(e.symlink_target, c.target);
  }
  EXPECT_EQ(entries["a.txt"].size, 6u);
  // The mode carries the type bits along with the permissions: 0100000 for a regular file plus
  // 0644.
  EXPECT_EQ(entries["a.txt"].mode, 0100644u);
  EXPECT_GT(entries["a.txt"].mtime, 0);
  // The file was set to mode 0, so only the type bits remain.
  EXPECT_EQ(entries["secret.txt"].mode, 0100000u);
  // 0x1000 is the type of a FIFO, which has no kind of its own and is reported as "other".
  EXPECT_EQ(entries["fifo"].mode & 0xF000u, 0x1000u);
  ASSERT_TRUE(entries.contains(RemoteTree::kHostileName));
  // The hostile name contains $(touch pwned). If it ever reached a remote shell unquoted, the
  // command would run and leave this file in the account's home.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(env_->get("SSH_TEST_HOME")) / "pwned"));

  // The same folder through "~/", and an empty one.
  auto tilde = sftp_list_dir(key_config(*env_), tree_->tilde(), CancelToken{});
  ASSERT_TRUE(tilde) << tilde.error().display();
  EXPECT_EQ(tilde->size(), list->size());
  // An empty folder is a success with no entries, not an error.
  auto empty = sftp_list_dir(key_config(*env_), tree_->path("empty"), CancelToken{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Each text names the path and says the server's status once (OpenSSH sends
// the status's own name as its message).
TEST_F(RemoteFsReadOps, ListingErrors) {
  struct Case {
    std::string path;
    std::string text;
  };
  const Case kCases[] = {
      {tree_->path("locked"), "权限不足: " + tree_->path("locked") + ": Permission denied"},
      {tree_->path("missing"), "路径不存在: " + tree_->path("missing") + ": No such file"},
      // OpenSSH answers OPENDIR of a file with "No such file".
      {tree_->path("a.txt"), "路径不存在: " + tree_->path("a.txt") + ": No such file"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto r = sftp_list_dir(key_config(*env_), c.path, CancelToken{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.text);
  }
}

TEST_F(RemoteFsReadOps, TenThousandEntriesWithLinkTargets) {
  auto list = sftp_list_dir(key_config(*env_), tree_->path("many"), CancelToken{});
  ASSERT_TRUE(list) << list.error().display();
  // 9,000 files and 1,000 links. The exact count shows that nothing is lost or repeated when the
  // listing arrives in many replies.
  ASSERT_EQ(list->size(), RemoteTree::kManyFiles + RemoteTree::kManyLinks);
  size_t links = 0;
  for (const auto& e : *list) {
    if (e.kind != RemoteFsKind::Symlink) continue;
    ++links;
    ASSERT_TRUE(e.symlink_target) << e.name;
    // Link l42 points to target-42, so the name without its first letter gives the expected
    // target. A target attached to the wrong entry would show here. None of the targets exist, so
    // the text can only come from reading the link itself.
    EXPECT_EQ(*e.symlink_target, "target-" + e.name.substr(1));
  }
  EXPECT_EQ(links, RemoteTree::kManyLinks);
}

TEST_F(RemoteFsReadOps, Stat) {
  struct Case {
    std::string path;
    const char* name;
    const char* kind;
  };
  // Kept in a variable of its own because the table below stores a pointer into it.
  const std::string home_name = std::filesystem::path(env_->get("SSH_TEST_HOME")).filename();
  // The name comes from the path that was asked for, not from the link's target: link-to-sub keeps
  // its name although its kind is that of the folder behind it. For "~" it is the last part of the
  // resolved home, and "/" has only itself.
  const Case kCases[] = {
      {tree_->path("link-to-sub"), "link-to-sub", "dir"},  // STAT follows the link
      {tree_->path("link-to-a"), "link-to-a", "file"},
      {tree_->path("sub") + "/", "sub", "dir"},
      {"/", "/", "dir"},
      {"~", home_name.c_str(), "dir"},
      {tree_->tilde("fifo"), "fifo", "other"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto e = sftp_stat(key_config(*env_), c.path, CancelToken{});
    ASSERT_TRUE(e) << e.error().display();
    EXPECT_EQ(e->name, c.name);
    EXPECT_EQ(kind_name(e->kind), c.kind);
    // Since links are followed, the result describes the target and never carries a link text,
    // unlike an entry of a listing.
    EXPECT_EQ(e->symlink_target, std::nullopt);
  }
  // Following a link to nowhere fails like a missing path, although the link itself exists and
  // shows up in a listing.
  auto dangling = sftp_stat(key_config(*env_), tree_->path("dangling"), CancelToken{});
  ASSERT_FALSE(dangling);
  EXPECT_EQ(dangling.error().kind(), RemoteFsErrorKind::NotFound);
}

TEST_F(RemoteFsReadOps, HeadReads) {
  const std::string big = tree_->big();
  struct Case {
    std::string path;
    uint32_t max_bytes;
    std::string bytes;
    bool truncated;
    uint64_t total;
  };
  // truncated means that the file has more bytes than were returned. For the 6-byte a.txt a limit
  // of 6 gives the whole file and false, a limit of 3 gives "hel" and true, and a limit of 0 gives
  // nothing and true. A request for 8 MiB of big.bin returns 4 MiB, the upper bound whatever the
  // caller asks for. The total is the full file size in each case.
  const Case kCases[] = {
      {tree_->path("a.txt"), 100, "hello\n", false, 6},
      {tree_->path("a.txt"), 6, "hello\n", false, 6},
      {tree_->path("a.txt"), 3, "hel", true, 6},
      {tree_->path("a.txt"), 0, "", true, 6},
      {tree_->path("link-to-a"), 100, "hello\n", false, 6},
      {tree_->tilde("sub/inner.txt"), 5, "inner", false, 5},
      {tree_->path("big.bin"), 8u << 20, big.substr(0, 4u << 20), true, 10u << 20},
      {tree_->path("big.bin"), 100'000, big.substr(0, 100'000), true, 10u << 20},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.max_bytes));
    auto h = sftp_read_head(key_config(*env_), c.path, c.max_bytes, CancelToken{});
    ASSERT_TRUE(h) << h.error().display();
    // A mismatch prints only the short note; EXPECT_EQ would dump the base64 of up to 4 MiB twice.
    EXPECT_TRUE(h->bytes_b64 == base64_encode(c.bytes)) << "bytes differ";
    EXPECT_EQ(h->truncated, c.truncated);
    EXPECT_EQ(h->total_size, c.total);
  }
}

// Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody does
// here. The read therefore has to refuse it by its type instead of trying to open it.
TEST_F(RemoteFsReadOps, HeadReadRefusalsNeverWaitOnAFifo) {
  struct Case {
    std::string path;
    std::string prefix;
  };
  // Only the start of each text is compared. For the folder it ends after the path, so the
  // server's own wording is left open.
  const Case kCases[] = {
      {tree_->path("fifo"), "远端错误: " + tree_->path("fifo") + ": Failure: not a regular file"},
      {tree_->path("secret.txt"), "权限不足: " + tree_->path("secret.txt") + ": Permission denied"},
      {tree_->path("missing"), "路径不存在: " + tree_->path("missing") + ": No such file"},
      {tree_->path("dangling"), "路径不存在: " + tree_->path("dangling") + ": No such file"},
      {tree_->path("sub"), "远端错误: " + tree_->path("sub") + ": "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    // Run on another thread so that the wait can have a limit; a direct call that blocked would
    // give the test no chance to report it.
    auto run = std::async(std::launch::async,
                          [&] { return sftp_read_head(key_config(*env_), c.path, 100, CancelToken{}); });
    ASSERT_EQ(run.wait_for(15s), std::future_status::ready) << "the head read waits";
    auto h = run.get();
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().display().starts_with(c.prefix)) << h.error().display();
  }
}

TEST_F(RemoteFsReadOps, WrongCredentialsAreTransferErrors) {
  // Neither login can work: the password is wrong and the key path does not exist.
  RemoteConfig cfg = orvane::testing::sshd_config(*env_, "wrong-password-123", std::nullopt);
  cfg.private_key = "/nonexistent/key";
  auto l = sftp_list_dir(cfg, "~", CancelToken{});
  auto s = sftp_stat(cfg, "~", CancelToken{});
  auto h = sftp_read_head(cfg, "~/x", 10, CancelToken{});
  // All three operations must report a failed login as a transfer error, not as a problem with the
  // path, and the password must not appear in the text.
  for (const std::string& text : {l.error().display(), s.error().display(), h.error().display()}) {
    EXPECT_TRUE(text.starts_with("传输错误: SSH 认证失败")) << text;
    EXPECT_EQ(text.find("wrong-password-123"), std::string::npos) << text;
  }
}

TEST_F(RemoteFsReadOps, CancelledTokenSendsNothingAndCancelEndsAStalledCall) {
  CancelToken cancelled;
  cancelled.cancel();
  // This config points at the working sshd, where the listing would succeed, so the error comes
  // from the token alone.
  EXPECT_EQ(sftp_list_dir(key_config(*env_), "~", cancelled).error().display(), "操作已取消");

  orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()));
  RemoteConfig cfg = key_config(*env_);
  cfg.port = relay.port();
  relay.freeze();
  CancelToken token;
  // Cancels from a second thread while the listing below is blocked on the frozen relay. Being
  // declared after the token, the jthread is joined before the token is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(300ms);
    token.cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  auto r = sftp_list_dir(cfg, "~", token);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "操作已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(RemoteFsReadOps, StalledLinkTimesOutAndSlowLinkStaysAlive) {
  // A server that stops answering mid-session: the request fails with the
  // client's time-out, long before the connection's keepalive limit.
  {
    orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()));
    RemoteConfig cfg = key_config(*env_);
    cfg.port = relay.port();
    SftpSessionOptions options;
    options.response_timeout = 1s;
    auto s = open_sftp_session(cfg, {}, options);
    ASSERT_TRUE(s) << display_desktop_error(s.error());
    // Frozen only once the session is open, so the stall hits the STAT request and not the login.
    relay.freeze();
    const auto started = std::chrono::steady_clock::now();
    auto attrs = s->sftp->stat(s->home);
    ASSERT_FALSE(attrs);
    // The text says that the server stopped answering, and what waited.
    const std::string kStopped = "Timeout: the SFTP server stopped answering (no reply to STAT in 1 s)";
    // The text names the request that was waiting and the limit that was set, here STAT and the 1
    // s from response_timeout.
    EXPECT_EQ(attrs.error().text, kStopped);
    // A time-out says nothing about the path, so it is classed as a remote error, with the path
    // put before the client's text.
    EXPECT_EQ(request_failure(s->home, attrs.error()).display(), "远端错误: " + s->home + ": " + kStopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // The stream is no longer trusted: later requests fail the same way at once.
    EXPECT_EQ(s->sftp->stat(s->home).error().text, kStopped);
  }
  // A slow but live link: the whole listing takes far longer than both the
  // response time-out and the keepalive limit, and still succeeds.
  {
    orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()), {16 * 1024, 512});
    RemoteConfig cfg = key_config(*env_);
    cfg.port = relay.port();
    SftpSessionOptions options;
    // The limit applies to waiting for a reply, not to the whole operation: a listing may run far
    // longer as long as replies keep coming.
    options.response_timeout = 1s;
    options.ssh = ssh::AsyncSshTimings{200ms, 3};
    const auto started = std::chrono::steady_clock::now();
    auto list = sftp_list_dir(cfg, tree_->path("many"), CancelToken{}, options);
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_EQ(list->size(), RemoteTree::kManyFiles + RemoteTree::kManyLinks);
    // Guards the test itself. If the listing finished within the 1 s response time-out, its
    // success would prove nothing about slow links.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 1s) << "the link was not slow";
  }
}

}  // namespace
}  // namespace orvane::remote_fs
