// A server that stops answering in the middle of the key login, on both
// stacks: a sshd of the test's own whose only source of authorized keys is
// a command that sleeps before it answers. Sleeping past the stack's bound
// for a silent server, it has refused nothing, so the login must end as the
// server's silence (no other key, no password can help), not as a refused
// key that asks for a password; sleeping less, the login waits and goes
// through.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "both_stacks.h"
#include "remote_fs/sshd_variant.h"
#include "ssh/async_connect.h"
#include "ssh/blocking_session.h"
#include "ssh/texts.h"
#include "ssh_test_util.h"
#include "support/temp_home.h"

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;

using testing::Stack;

// The bounds of each stack for a server that sends nothing: the blocking
// stack's I/O time-out (which libssh2 counts for a whole call: a key's
// offer and its signature, so two lookups, in whole seconds of the clock),
// the asynchronous stack's keepalive watchdog (four intervals of 1 s).
constexpr auto kIoTimeout = 6s;
constexpr auto kKeepaliveInterval = 1s;

// Connects and logs in; "" on success, else the error's display text.
std::string log_in(Stack stack, const RemoteConfig& cfg) {
  SessionTimings blocking;
  blocking.io_timeout = kIoTimeout;
  AsyncSshTimings async;
  async.keepalive_interval = kKeepaliveInterval;
  async.max_unanswered_keepalives = 3;
  return testing::log_in_on(stack, cfg, blocking, async);
}

// A sshd that looks the account's keys up with a command that takes
// `lookup`. sshd runs the command as the account, and only a root-owned
// program (the shell). The key file the variant names comes first in its
// config, where the first value wins, so a Match block turns it off.
std::vector<std::string> slow_key_lookup(const testing::SshdEnv& env, std::chrono::seconds lookup) {
  return {fmt::format("AuthorizedKeysCommand /bin/sh -c \"sleep {}; exec cat '{}'\"", lookup.count(),
                      env.get("SSHD_AUTHORIZED_KEYS")),
          "AuthorizedKeysCommandUser " + env.user(), "Match User " + env.user(), "AuthorizedKeysFile none"};
}

TEST(LoginOnASilentServer, EndsAsTheServersSilenceAndASlowOneGoesThrough) {
  ORVANE_REQUIRE_SSHD(env);
  // Well within both bounds, and well beyond them.
  testing::SshdVariant slow(env, slow_key_lookup(env, 1s));
  testing::SshdVariant silent(env, slow_key_lookup(env, 20s));
  const std::string blocking_silence =
      std::string(texts::kServerStoppedAnswering) + texts::kWaitLogin + ": nothing from it for 6 s";
  struct Case {
    const char* name;
    Stack stack;
    const testing::SshdVariant& sshd;
    std::optional<std::string> password;
    bool logs_in;
  };
  const Case cases[] = {
      {"blocking, slow", Stack::kBlocking, slow, std::nullopt, true},
      {"blocking, silent", Stack::kBlocking, silent, std::nullopt, false},
      // The password would wait for the silent server once more.
      {"blocking, silent, with a password", Stack::kBlocking, silent, "not-tried", false},
      {"async, slow", Stack::kAsync, slow, std::nullopt, true},
      {"async, silent", Stack::kAsync, silent, std::nullopt, false},
      {"async, silent, with a password", Stack::kAsync, silent, "not-tried", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    auto cfg = testing::sshd_config(env, c.password, env.get("SSH_KEY_ED25519"));
    cfg.port = c.sshd.port();
    const std::string result = log_in(c.stack, cfg);
    if (c.logs_in) {
      EXPECT_EQ(result, "") << c.sshd.log();
    } else if (c.stack == Stack::kBlocking) {
      EXPECT_EQ(result, blocking_silence);
    } else {
      const auto silence = testing::keepalive_timeout_seconds(result);
      ASSERT_TRUE(silence.has_value()) << result;
      EXPECT_GE(*silence, 4.0);
    }
  }
}

}  // namespace
}  // namespace orvane::ssh
