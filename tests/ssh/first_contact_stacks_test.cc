// First contact with a host on both SSH stacks at once, against the private
// test sshd, which has an Ed25519, an ECDSA and an RSA host key: the two
// stacks prefer different ones when known_hosts does not list the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <latch>
#include <stop_token>

#include "both_stacks.h"
#include "ssh/async_connect.h"
#include "ssh/blocking_session.h"
#include "ssh/first_contact.h"
#include "ssh/texts.h"
#include "openssh_client.h"
#include "ssh_test_util.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "tcp_relay.h"

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

using testing::Stack;
using testing::stack_name;

// Connects and logs in on `stack`, then drops the connection; "" on
// success, else the error's display text. `wait_bound`: how long it waits
// for another connection's first contact with the host (the blocking
// stack's I/O time-out, the asynchronous stack's keepalive interval); the
// defaults when not given.
std::string connect_on(Stack stack, const RemoteConfig& cfg,
                       std::optional<std::chrono::milliseconds> wait_bound = std::nullopt,
                       std::stop_token stop = {}) {
  SessionTimings blocking;
  AsyncSshTimings async;
  if (wait_bound) {
    blocking.io_timeout = *wait_bound;
    async.keepalive_interval = *wait_bound;
  }
  return testing::log_in_on(stack, cfg, blocking, async, stop);
}

struct BothResults {
  std::string blocking;
  std::string async;
};

// Both stacks connect at the same moment.
BothResults connect_both_at_once(const RemoteConfig& cfg,
                                 std::optional<std::chrono::milliseconds> wait_bound = std::nullopt) {
  std::latch go(2);
  auto run = [&](Stack stack) {
    return std::async(std::launch::async, [&, stack] {
      go.arrive_and_wait();
      return connect_on(stack, cfg, wait_bound);
    });
  };
  auto blocking = run(Stack::kBlocking);
  auto async = run(Stack::kAsync);
  return {blocking.get(), async.get()};
}

std::string host_name(const testing::SshdEnv& env) {
  return "[" + env.host() + "]:" + std::to_string(env.port());
}

size_t line_count(const std::string& text) { return static_cast<size_t>(std::ranges::count(text, '\n')); }

TEST(FirstContactOnBothStacks, BothConnectAndOneKeyIsRecorded) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  const auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  const auto known_hosts = home.path() / ".ssh/known_hosts";
  // Either may come first; each round is a new first contact.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::filesystem::remove(known_hosts);
    const BothResults r = connect_both_at_once(cfg);
    ASSERT_EQ(r.blocking, "");
    ASSERT_EQ(r.async, "");
    const std::string recorded = read_file(known_hosts);
    ASSERT_EQ(line_count(recorded), 1u) << recorded;
    ASSERT_TRUE(recorded.starts_with(host_name(env) + " ")) << recorded;
  }
}

// A host met for the first time is recorded with the key OpenSSH's client
// records: the server shows the key of the first type a client asks for,
// and all of them ask in one order. A client that asked in another order,
// meeting the host beside one of the others (in another process: nothing
// holds it back), would record another key, and whichever came second would
// refuse the host as changed.
TEST(FirstContactOnBothStacks, EachStackRecordsTheKeyOpenSshRecords) {
  ORVANE_REQUIRE_SSHD(env);
  std::string openssh_line;
  {
    TempHome home;
    const auto run = testing::run_openssh_true(env, home.path(), env.get("SSH_KEY_ED25519"));
    ASSERT_EQ(run.exit_code, 0) << run.errors;
    openssh_line = read_file(home.path() / ".ssh/known_hosts");
  }
  ASSERT_EQ(line_count(openssh_line), 1u) << openssh_line;
  ASSERT_TRUE(openssh_line.starts_with(host_name(env) + " ")) << openssh_line;
  const auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  for (const Stack stack : {Stack::kBlocking, Stack::kAsync}) {
    SCOPED_TRACE(stack_name(stack));
    TempHome home;
    EXPECT_EQ(connect_on(stack, cfg), "");
    EXPECT_EQ(read_file(home.path() / ".ssh/known_hosts"), openssh_line);
  }
}

TEST(FirstContactOnBothStacks, AListedHostIsJudgedByItsEntryWithoutWaiting) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  const auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  const auto known_hosts = home.path() / ".ssh/known_hosts";
  const std::string changed = texts::kHostKeyChangedPrefix + host_name(env) + texts::kHostKeyChangedSuffix;
  struct Case {
    const char* name;
    std::string file;
    std::string want;  // each stack's result
  };
  const Case cases[] = {
      {"the server's keys", read_file(env.get("SSHD_KNOWN_HOSTS")), ""},
      {"another key of each type",
       host_name(env) + " " + read_file(testing::kSshFixtures / "key_a.pub") + host_name(env) + " " +
           read_file(testing::kSshFixtures / "key_ec.pub"),
       changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(known_hosts);
    // Another connection of ours is still making first contact when another
    // program records the host: the file decides, nobody waits.
    auto held = await_first_contact(env.host(), static_cast<uint16_t>(env.port()), 1s, {});
    ASSERT_TRUE(held.has_value() && held->holds());
    write_file(known_hosts, c.file);
    const auto start = std::chrono::steady_clock::now();
    const BothResults r = connect_both_at_once(cfg, 2 * testing::kStateBound);
    EXPECT_LT(std::chrono::steady_clock::now() - start, testing::kStateBound);
    EXPECT_EQ(r.blocking, c.want);
    EXPECT_EQ(r.async, c.want);
    EXPECT_EQ(read_file(known_hosts), c.file);
  }
}

// A first contact that hangs holds the next connection only for its bound,
// and a stop ends the wait at once.
TEST(FirstContactOnBothStacks, AWaitForAnotherFirstContactIsBounded) {
  ORVANE_REQUIRE_SSHD(env);
  const auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  for (const Stack stack : {Stack::kBlocking, Stack::kAsync}) {
    SCOPED_TRACE(stack_name(stack));
    TempHome home;
    auto hung = await_first_contact(env.host(), static_cast<uint16_t>(env.port()), 1s, {});
    ASSERT_TRUE(hung.has_value() && hung->holds());
    const auto bound = 2s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(connect_on(stack, cfg, bound), "");
    EXPECT_GE(std::chrono::steady_clock::now() - start, bound);
    EXPECT_TRUE(read_file(home.path() / ".ssh/known_hosts").starts_with(host_name(env) + " "));
  }
}

TEST(FirstContactOnBothStacks, AStopEndsTheWaitForAnotherFirstContact) {
  ORVANE_REQUIRE_SSHD(env);
  struct Case {
    Stack stack;
    std::string cancelled;
  };
  const Case cases[] = {
      {Stack::kBlocking, display_desktop_error(DesktopError::io(ECANCELED))},
      {Stack::kAsync, async_texts::kCancelled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(stack_name(c.stack));
    TempHome home;
    testing::TcpRelay relay(static_cast<uint16_t>(env.port()));
    auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
    cfg.port = relay.port();
    auto hung = await_first_contact(cfg.host, cfg.port, 1s, {});
    ASSERT_TRUE(hung.has_value() && hung->holds());

    std::stop_source stop;
    auto result = std::async(std::launch::async, [&] {
      return connect_on(c.stack, cfg, 2 * testing::kStateBound, stop.get_token());
    });
    // The server's greeting has come: the connection is past its TCP connect.
    ASSERT_TRUE(testing::wait_until([&] { return relay.bytes_to_client() > 0; }));
    stop.request_stop();
    ASSERT_EQ(result.wait_for(testing::kStateBound), std::future_status::ready);
    EXPECT_EQ(result.get(), c.cancelled);
    EXPECT_FALSE(std::filesystem::exists(home.path() / ".ssh/known_hosts"));
  }
}

}  // namespace
}  // namespace orvane::ssh
