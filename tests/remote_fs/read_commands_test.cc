// The read commands through the program's dispatcher (caches, cancellation,
// argument errors) and one listing through the real orvane-dev-invoke.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "lib/headless_host.h"
#include "lib/program.h"
#include "remote_fs/cache.h"
#include "remote_tree.h"
#include "ssh/ssh_test_util.h"
#include "ssh/tcp_relay.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "util/json.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;
using orvane::testing::RemoteTree;
using orvane::testing::TempHome;

// Builds the cfg argument as camelCase JSON. The key from SSH_KEY_ED25519 goes in for every
// caller, while a password that isn't given becomes JSON null rather than a missing key. The port
// is a parameter so that a test can put a relay between the program and the sshd.
Json cfg_json(const orvane::testing::SshdEnv& env, uint16_t port, std::optional<std::string> password = {}) {
  return Json{{"host", env.host()},
              {"port", port},
              {"username", env.user()},
              {"password", password ? Json(*password) : Json(nullptr)},
              {"privateKey", env.get("SSH_KEY_ED25519")},
              {"installRoot", "~/orvane"},
              {"remotePort", 1},
              {"localPort", 1},
              {"authUsername", nullptr},
              {"authPassword", nullptr}};
}

// Each test gets its own tree, host and program, since gtest builds a new fixture object per test.
// Member order matters: RemoteTree keeps a reference to the environment, so env_ is declared
// before tree_ and outlives it, and host_ must exist before program_ is built from it.
class RemoteFsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here returns before env_ is dereferenced. gtest then skips the test body but
    // still runs TearDown, where resetting a null tree_ does nothing.
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    tree_ = std::make_unique<RemoteTree>(*env_, false);
    ASSERT_TRUE(tree_->ready());
  }
  // The program is shut down before the folder is removed, so no command is left working on a tree
  // that is disappearing. After the shutdown test this is a second call, and it must return true
  // as well.
  void TearDown() override {
    EXPECT_TRUE(program_.shutdown());
    tree_.reset();
  }

  // Sends a command without waiting for it, so a test can act while it runs. The callback shares
  // ownership of the promise, which therefore lives until the reply comes, even after start has
  // returned. The reply may be given once only, as a second set_value would throw.
  std::future<Reply> start(const std::string& name, Json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    Call call;
    call.name = name;
    // As the bridge delivers it: parsed from text (numbers then read as unsigned).
    call.payload = Json::parse(args.dump());
    call.respond = [promise](Reply r) { promise->set_value(std::move(r)); };
    EXPECT_TRUE(program_.dispatcher().dispatch_command(std::move(call)));
    return future;
  }
  // Blocking form of start. After 60 s without an answer it returns an error reply, so callers see
  // an ordinary failure instead of hanging; giving up the future is harmless because one made from
  // a promise does not block when destroyed.
  Reply invoke(const std::string& name, Json args) {
    auto f = start(name, std::move(args));
    if (f.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("no reply"));
    return f.get();
  }
  Json cfg() const { return cfg_json(*env_, static_cast<uint16_t>(env_->port())); }
  // Sorted, so that comparisons don't depend on the order in which the server returns the entries.
  static std::vector<std::string> names(const Json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["name"].get<std::string>());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::optional<orvane::testing::SshdEnv> env_ = orvane::testing::load_sshd_env();
  TempHome home_;
  std::unique_ptr<RemoteTree> tree_;
  HeadlessHost host_;
  Program program_{host_};
};

TEST_F(RemoteFsCommands, ListingIsCachedUntilInvalidated) {
  const Json args{{"cfg", cfg()}, {"path", tree_->path("sub")}, {"cancelTokenId", 11}};
  auto first = invoke("remote_fs_list_v2", args);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(names(*first), (std::vector<std::string>{"inner.txt"}));
  EXPECT_EQ(first->dump().find(' '), std::string::npos);  // compact

  // Written straight to the disk, behind the program's back, so only a request that reaches the
  // server can see it.
  tree_->add_file("sub/new.txt");
  auto cached = invoke("remote_fs_list_v2", args);
  ASSERT_TRUE(cached);
  // Had the listing been fetched again, it would hold new.txt as well.
  EXPECT_EQ(*cached, *first);
  // The same folder by another text is another key.
  auto other = invoke("remote_fs_list_v2", Json{{"cfg", cfg()}, {"path", tree_->path("sub") + "/"}, {"cancelTokenId", 12}});
  ASSERT_TRUE(other);
  // The trailing slash misses the cached entry, so this listing comes from the server and has both
  // inner.txt and new.txt.
  EXPECT_EQ(names(*other).size(), 2u);

  // Invalidation takes the same path text that the listing was stored under; the next call with
  // the same args then has to fetch again.
  auto inv = invoke("remote_fs_invalidate_cache", Json{{"cfg", cfg()}, {"path", tree_->path("sub")}});
  ASSERT_TRUE(inv);
  EXPECT_TRUE(inv->is_null());
  auto fresh = invoke("remote_fs_list_v2", args);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(names(*fresh), (std::vector<std::string>{"inner.txt", "new.txt"}));
  // Drops the entry that the last listing stored. The config goes through dump and parse like a
  // dispatched payload, so that host_key is computed from the same values the command saw.
  remote_fs_cache_invalidate(host_key(RemoteConfig::from_json_value(Json::parse(cfg().dump())).value()), tree_->path("sub"));
}

TEST_F(RemoteFsCommands, HeadReadsAndStatAndErrors) {
  const std::string path = tree_->path("a.txt");
  auto head = invoke("remote_fs_read_head",
                     Json{{"cfg", cfg()}, {"path", path}, {"maxBytes", 1000}, {"mtime", -1}, {"cancelTokenId", 21}});
  ASSERT_TRUE(head) << head.error();
  // The file holds "hello\n", 6 bytes, so a limit of 1000 returns it whole and truncated stays
  // false. Comparing the dumped text also fixes the order of the keys.
  EXPECT_EQ(head->dump(), R"({"bytes_b64":"aGVsbG8K","truncated":false,"total_size":6})");

  auto stat = invoke("remote_fs_stat", Json{{"cfg", cfg()}, {"path", path}, {"cancelTokenId", 22}});
  ASSERT_TRUE(stat) << stat.error();
  EXPECT_EQ((*stat)["kind"], "file");
  EXPECT_EQ((*stat)["symlink_target"], nullptr);

  auto missing = invoke("remote_fs_stat", Json{{"cfg", cfg()}, {"path", tree_->path("nope")}, {"cancelTokenId", 23}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "路径不存在: " + tree_->path("nope") + ": No such file");

  // Argument errors never show what was passed in cfg.
  Json bad = cfg_json(*env_, 22, "pw-s3cret-value");
  // A string where a number belongs makes parsing of cfg fail on the very value that must not be
  // repeated. The password field carries the same marker, so an error quoting either field is
  // caught.
  bad["port"] = "pw-s3cret-value";
  // Several of these commands also lack other arguments here, such as maxBytes for the head read,
  // yet the error has to name cfg.
  for (const char* name : {"remote_fs_stat", "remote_fs_list_v2", "remote_fs_read_head", "remote_fs_download",
                           "remote_fs_upload", "remote_fs_delete", "remote_fs_image_thumbnail"}) {
    auto refused = invoke(name, Json{{"cfg", bad}, {"path", path}, {"cancelTokenId", 24}});
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().starts_with(fmt::format("invalid args `cfg` for command `{}`", name)))
        << refused.error();
    // Searching for a fragment also catches a message that quotes the value only in part.
    EXPECT_EQ(refused.error().find("s3cret"), std::string::npos) << refused.error();
  }
  // Token ids are not negative, so this is an argument error. An id that nobody registered, as in
  // the next call, is a success with a null reply: a cancel may well arrive after its command has
  // ended.
  auto negative = invoke("remote_fs_cancel", Json{{"cancelTokenId", -1}});
  ASSERT_FALSE(negative);
  auto any = invoke("remote_fs_cancel", Json{{"cancelTokenId", 987654321}});
  ASSERT_TRUE(any);
  EXPECT_TRUE(any->is_null());
  auto ft = invoke("remote_fs_filetype", Json{{"bytesB64", ""}, {"name", "README"}});
  ASSERT_TRUE(ft);
  EXPECT_EQ(*ft, "text/plain");
}

TEST_F(RemoteFsCommands, CancelAnswersCancelledAndStoresNothing) {
  orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()));
  // Frozen before the command starts, so the listing cannot finish by itself and the cancel is
  // what ends it.
  relay.freeze();
  const Json args{{"cfg", cfg_json(*env_, relay.port())}, {"path", tree_->path()}, {"cancelTokenId", 31}};
  auto pending = start("remote_fs_list_v2", args);
  // A cancel that comes before the call has registered its id reaches nobody.
  ASSERT_TRUE(orvane::testing::wait_until([] { return cancel_token_registered(31); }));
  // The command must still be waiting at this point, or the cancel would have nothing to
  // interrupt.
  ASSERT_EQ(pending.wait_for(0s), std::future_status::timeout);
  auto cancel = invoke("remote_fs_cancel", Json{{"cancelTokenId", 31}});
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->is_null());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "操作已取消");

  // The id is free again and nothing was cached: the next call runs a job.
  relay.cut();
  auto again = start("remote_fs_list_v2", args);
  // Seeing the same id registered a second time shows that the first call released it when it was
  // cancelled.
  ASSERT_TRUE(orvane::testing::wait_until([] { return cancel_token_registered(31); }));
  // A cached listing could have been answered without any connection; a call that is still pending
  // had to start work of its own.
  EXPECT_EQ(again.wait_for(0s), std::future_status::timeout);
  auto cancel2 = invoke("remote_fs_cancel", Json{{"cancelTokenId", 31}});
  ASSERT_EQ(again.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(again.get().error(), "操作已取消");
}

TEST_F(RemoteFsCommands, ShutdownEndsAStalledCommandWithinTheBound) {
  orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()));
  relay.freeze();
  auto pending = start("remote_fs_stat",
                       Json{{"cfg", cfg_json(*env_, relay.port())}, {"path", "~"}, {"cancelTokenId", 41}});
  // The call is under way (past the dispatcher) when the program shuts down.
  ASSERT_TRUE(orvane::testing::wait_until([] { return cancel_token_registered(41); }));
  const auto started = std::chrono::steady_clock::now();
  // Called by the test itself, with the command still stalled behind the frozen relay, so that its
  // duration can be measured.
  EXPECT_TRUE(program_.shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A wait of zero means the reply was delivered before shutdown returned, not some time later.
  // Only the fact that it is an error is checked, not its text.
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(pending.get());
}

// orvane-dev-invoke with a listing; its stdout is the JSON reply.
TEST_F(RemoteFsCommands, DevInvokeListsAFolder) {
  const Json args{{"cfg", cfg()}, {"path", tree_->path()}, {"cancelTokenId", 51}};
  // The JSON is passed to the shell in single quotes, which keeps its double quotes intact but
  // requires that no value contains a single quote. Stderr is dropped so that the captured text is
  // the reply alone.
  const std::string cmd = std::string(ORVANE_DEV_INVOKE) + " remote_fs_list_v2 '" + args.dump() + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns a wait status, not the exit code, hence WEXITSTATUS.
  const int status = ::pclose(p);
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  // With exceptions turned off, bad JSON gives a discarded value that is not an array, so the next
  // check fails and prints the raw output.
  Json list = Json::parse(out, nullptr, false);
  ASSERT_TRUE(list.is_array()) << out;
  auto n = names(list);
  // The locked folder is listed too: its mode of 0 stops reading what is inside it, not seeing its
  // name in the parent.
  for (const char* expected : {"a.txt", "dangling", "fifo", "link-to-a", "locked", "sub"}) {
    EXPECT_TRUE(std::find(n.begin(), n.end(), expected) != n.end()) << expected;
  }
}

}  // namespace
}  // namespace orvane::remote_fs
