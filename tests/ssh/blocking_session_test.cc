// open_ssh_session against the private test sshd: authentication in every
// form the profiles allow, the host-key check, and peers that stop answering.
#include "ssh/blocking_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "remote_fs/sshd_variant.h"
#include "ssh/known_hosts.h"
#include "ssh/remote_command.h"
#include "ssh/texts.h"
#include "ssh_test_util.h"
#include "support/pause_process.h"
#include "support/temp_home.h"
#include "tcp_relay.h"

namespace orvane::ssh {
namespace {

using testing::read_file;
using testing::kSshFixtures;
using testing::write_file;

class BlockingSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Keys the server does not know, made afresh for this run.
    refused_dir_ = new testing::TempHome;  // only for its folder; HOME is per test
    const auto dir = refused_dir_->path();
    for (const char* t : {"ed25519", "ecdsa", "rsa"}) {
      ASSERT_TRUE(testing::run_local(std::string("ssh-keygen -q -t ") + t + " -N '' -C refused -f " +
                                     (dir / (std::string("refused_") + t)).string()));
    }
  }
  static void TearDownTestSuite() {
    delete refused_dir_;
    refused_dir_ = nullptr;
  }
  static std::filesystem::path refused_key(const char* type) {
    return refused_dir_->path() / (std::string("refused_") + type);
  }

  testing::TempHome home_;
  static inline testing::TempHome* refused_dir_ = nullptr;
};

TEST_F(BlockingSessionTest, AuthenticatesOrExplainsWhyNot) {
  ORVANE_REQUIRE_SSHD(env);
  if (env.password().empty()) GTEST_SKIP() << "the fixture has a password only when run as root";
  const std::string pw = env.password();
  const std::string missing = (home_.path() / "keys/missing").string();
  // libssh2's own texts, as its error code and message appear in the errors.
  const std::string file_error =
      "[Session(-16)] Unable to extract public key from private key file: Unable to open private key file";
  const std::string refused_error = "[Session(-18)] Username/PublicKey combination invalid";
  const std::string password_error = "[Session(-18)] Authentication failed (username/password)";

  struct Case {
    const char* name;
    std::optional<std::string> password;
    std::optional<std::string> key;
    // ~/.ssh file name → key file copied there.
    std::vector<std::pair<std::string, std::filesystem::path>> default_keys;
    std::optional<std::string> error;  // nullopt: authenticated
  };
  const Case cases[] = {
      {"ed25519 key", std::nullopt, env.get("SSH_KEY_ED25519"), {}, std::nullopt},
      {"ecdsa key", std::nullopt, env.get("SSH_KEY_ECDSA"), {}, std::nullopt},
      {"rsa key, server refuses SHA-1 signatures", std::nullopt, env.get("SSH_KEY_RSA"), {}, std::nullopt},
      {"encrypted key opened with the password", env.get("SSH_KEY_PASSPHRASE"), env.get("SSH_KEY_ED25519_ENC"), {},
       std::nullopt},
      {"encrypted key and no password", std::nullopt, env.get("SSH_KEY_ED25519_ENC"), {},
       texts::kKeysTriedNeedPassword},
      {"password only", pw, std::nullopt, {}, std::nullopt},
      {"default key from ~/.ssh", std::nullopt, std::nullopt, {{"id_ecdsa", env.get("SSH_KEY_ECDSA")}}, std::nullopt},
      {"nothing usable", std::nullopt, std::nullopt, {}, texts::kNoKeyNoPassword},
      {"blank password and blank key count as none", "  ", " \t", {}, texts::kNoKeyNoPassword},
      {"explicit key that does not exist", std::nullopt, missing, {}, texts::kKeysTriedNeedPassword},
      {"explicit key that does not exist, wrong password", "wrong-pw", missing, {},
       std::string(texts::kAuthFailedPrefix) + texts::kKeyLoginFailed + file_error + "；" +
           texts::kKeyPassphraseLoginFailed + file_error + "；" + texts::kPasswordLoginFailed + password_error},
      // A refused key is not offered again with the password as passphrase.
      {"refused key, wrong password", "wrong-pw", std::nullopt, {{"id_ed25519", refused_key("ed25519")}},
       std::string(texts::kAuthFailedPrefix) + texts::kKeyLoginFailed + refused_error + "；" +
           texts::kPasswordLoginFailed + password_error},
      // Three refused offers stay below the server's MaxAuthTries (6), so the
      // password still gets its turn.
      {"three refused default keys, then the password",
       pw,
       std::nullopt,
       {{"id_ed25519", refused_key("ed25519")}, {"id_ecdsa", refused_key("ecdsa")}, {"id_rsa", refused_key("rsa")}},
       std::nullopt},
      {"password sent with its blanks", " " + pw + " ", std::nullopt, {},
       std::string(texts::kAuthFailedPrefix) + texts::kPasswordLoginFailed + password_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home_.path() / ".ssh");
    for (const auto& [name, source] : c.default_keys) {
      write_file(home_.path() / ".ssh" / name, read_file(source));
    }
    auto session = open_ssh_session(testing::sshd_config(env, c.password, c.key));
    if (!c.error) {
      ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error());
      EXPECT_NE(libssh2_userauth_authenticated(session->raw()), 0);
    } else {
      ASSERT_FALSE(session.has_value());
      EXPECT_EQ(display_desktop_error(session.error()), *c.error);
    }
  }
}

TEST_F(BlockingSessionTest, FirstConnectRecordsTheHostKeyThenRequiresIt) {
  ORVANE_REQUIRE_SSHD(env);
  const auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  const auto known_hosts = home_.path() / ".ssh/known_hosts";

  ASSERT_TRUE(open_ssh_session(cfg).has_value());
  const std::string recorded = read_file(known_hosts);
  const std::string host_name = "[127.0.0.1]:" + std::to_string(env.port());
  ASSERT_TRUE(recorded.starts_with(host_name + " ")) << recorded;
  ASSERT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 1) << recorded;
  // The recorded key is one of the server's own.
  const std::string server_keys = read_file(env.get("SSHD_KNOWN_HOSTS"));
  EXPECT_NE(server_keys.find(recorded), std::string::npos) << recorded;

  ASSERT_TRUE(open_ssh_session(cfg).has_value());
  EXPECT_EQ(read_file(known_hosts), recorded) << "a known host is not added again";

  // The same host with another key of the same type: refused, file unchanged.
  const testing::PublicKey key = testing::parse_public_key(recorded.substr(host_name.size() + 1));
  std::vector<uint8_t> other = key.blob;
  other.back() ^= 0x01;
  const std::string changed = host_name + " " + key.type + " " + base64_encode(other) + "\n";
  write_file(known_hosts, changed);
  auto refused = open_ssh_session(cfg);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(display_desktop_error(refused.error()),
            texts::kHostKeyChangedPrefix + host_name + texts::kHostKeyChangedSuffix);
  EXPECT_EQ(read_file(known_hosts), changed);

  // Listed only with a key type the server does not have: refused as well.
  const testing::PublicKey p384 = testing::parse_public_key(read_file(kSshFixtures / "key_ec384.pub"));
  const std::string other_type = host_name + " " + p384.type + " " + p384.base64 + "\n";
  write_file(known_hosts, other_type);
  auto refused_again = open_ssh_session(cfg);
  ASSERT_FALSE(refused_again.has_value());
  EXPECT_EQ(display_desktop_error(refused_again.error()),
            texts::kHostKeyChangedPrefix + host_name + texts::kHostKeyChangedSuffix);
  EXPECT_EQ(read_file(known_hosts), other_type);
}

TEST_F(BlockingSessionTest, AsksForTheKeyTypeKnownHostsAlreadyHolds) {
  ORVANE_REQUIRE_SSHD(env);
  const auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  const auto known_hosts = home_.path() / ".ssh/known_hosts";
  std::istringstream lines(read_file(env.get("SSHD_KNOWN_HOSTS")));
  int tried = 0;
  for (std::string line; std::getline(lines, line); ++tried) {
    SCOPED_TRACE(line);
    // OpenSSH may have recorded any one of the server's keys.
    write_file(known_hosts, line + "\n");
    auto session = open_ssh_session(cfg);
    ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error());
    EXPECT_EQ(read_file(known_hosts), line + "\n");
  }
  EXPECT_EQ(tried, 3);
}

TEST_F(BlockingSessionTest, HashedKnownHostsFromOpenSshAreHonoured) {
  ORVANE_REQUIRE_SSHD(env);
  const auto known_hosts = home_.path() / ".ssh/known_hosts";
  write_file(known_hosts, read_file(env.get("SSHD_KNOWN_HOSTS")));
  ASSERT_TRUE(testing::run_local("ssh-keygen -q -H -f " + known_hosts.string() + " >/dev/null 2>&1"));
  const std::string hashed = read_file(known_hosts);
  ASSERT_TRUE(hashed.starts_with("|1|")) << hashed;

  auto session = open_ssh_session(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error());
  EXPECT_EQ(read_file(known_hosts), hashed);
}

TEST_F(BlockingSessionTest, RevokedHostKeyIsRefusedEvenWhereItIsListed) {
  ORVANE_REQUIRE_SSHD(env);
  const auto known_hosts = home_.path() / ".ssh/known_hosts";
  // Every key of the server listed, and every one revoked for all hosts.
  std::string file;
  std::string revoked;
  std::istringstream lines(read_file(env.get("SSHD_KNOWN_HOSTS")));
  for (std::string line; std::getline(lines, line);) {
    file += line + "\n";
    revoked += "@revoked * " + line.substr(line.find(' ') + 1) + "\n";
  }
  file += revoked;
  write_file(known_hosts, file);

  auto refused = open_ssh_session(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  ASSERT_FALSE(refused.has_value());
  const std::string host_name = "[127.0.0.1]:" + std::to_string(env.port());
  EXPECT_EQ(display_desktop_error(refused.error()),
            texts::kHostKeyRevokedPrefix + host_name + texts::kHostKeyRevokedSuffix);
  EXPECT_EQ(read_file(known_hosts), file);
}

// Short time-outs so that a dead peer is noticed in seconds.
SessionTimings quick_timings() {
  SessionTimings t;
  t.io_timeout = std::chrono::milliseconds(1500);
  t.keepalive_interval = std::chrono::seconds(2);
  t.max_unanswered_keepalives = 1;
  return t;
}

TEST_F(BlockingSessionTest, APeerThatNeverAnswersFailsTheHandshake) {
  ORVANE_REQUIRE_SSHD(env);
  testing::SilentListener silent;
  auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  cfg.port = silent.port();
  auto session = open_ssh_session(cfg, quick_timings());
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().kind(), DesktopErrorKind::Io);
  EXPECT_EQ(display_desktop_error(session.error()),
            std::string(texts::kServerStoppedAnswering) + texts::kWaitHandshake + ": nothing from it for 1.5 s");
}

// A server slow to look up the key (a directory service, a loaded machine):
// a sshd of the test's own whose only source of authorized keys is a command
// that takes 3 s, three keepalive intervals (and runs twice: for the key's
// offer and for its signature). The login waits for the server up to the I/O
// time-out; a wait that ended when the first keepalive fell due would report
// the key as refused and ask for a password.
TEST_F(BlockingSessionTest, ALoginSlowerThanAKeepaliveIntervalWaitsForTheServer) {
  ORVANE_REQUIRE_SSHD(env);
  constexpr auto kLookup = std::chrono::seconds(3);
  const std::string keys = env.get("SSHD_AUTHORIZED_KEYS");
  // sshd runs the command as the account, and only a root-owned program (the
  // shell). The key file the variant names comes first in its config, where
  // the first value wins, so a Match block turns it off.
  testing::SshdVariant sshd(
      env, {fmt::format("AuthorizedKeysCommand /bin/sh -c \"sleep {}; exec cat '{}'\"", kLookup.count(), keys),
            "AuthorizedKeysCommandUser " + env.user(), "Match User " + env.user(), "AuthorizedKeysFile none"});
  auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  cfg.port = sshd.port();
  SessionTimings timings;
  timings.io_timeout = std::chrono::seconds(20);
  timings.keepalive_interval = std::chrono::seconds(1);

  const auto start = std::chrono::steady_clock::now();
  auto session = open_ssh_session(cfg, timings);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error()) << "\n" << sshd.log();
  EXPECT_GE(took, kLookup) << "the server did not look the key up slowly: " << sshd.log();
  auto r = run_remote_command(*session, "echo logged-in");
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(r->output, "logged-in\n");
}

TEST_F(BlockingSessionTest, AQuietCommandRunsOnWhileTheServerAnswersKeepalives) {
  ORVANE_REQUIRE_SSHD(env);
  SessionTimings timings = quick_timings();
  timings.max_unanswered_keepalives = 2;  // gone after 6 s of silence
  // Still shorter than the command's silence, and enough for a loaded
  // machine's sshd to greet us (1.5 s fell short on 2 busy cores).
  timings.io_timeout = std::chrono::seconds(5);
  auto session = open_ssh_session(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")), timings);
  ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error());
  auto r = run_remote_command(*session, "sleep 8; echo done");
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(r->output, "done\n");
}

// The same while the program stands still for longer than the keepalive
// bounds (a loaded or suspended machine): only requests left unanswered while
// the program runs count, so a pause, however long, is no sign that the
// server is gone, and the command ends as it would have.
//   - The program alone: no keepalive went out in the pause; the first one
//     after it is answered.
//   - The whole machine, the link with it, just after a keepalive went out:
//     its answer could not arrive in the pause (the link, a relay of this
//     process, stands still from a little before).
TEST_F(BlockingSessionTest, AQuietCommandLivesThroughAPause) {
  ORVANE_REQUIRE_SSHD(env);
  struct Case {
    const char* name;
    bool link_stops_too;
    std::chrono::milliseconds pause;
    const char* command;
  };
  const Case cases[] = {
      {"the program", false, std::chrono::seconds(6), "sleep 9; echo done"},
      {"the whole machine, the link with it", true, std::chrono::seconds(8), "sleep 14; echo done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpRelay link(static_cast<uint16_t>(env.port()));
    auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
    cfg.port = link.port();
    SessionTimings timings;
    timings.keepalive_interval = std::chrono::seconds(2);
    timings.max_unanswered_keepalives = c.link_stops_too ? 3 : 1;  // gone after 8 s, or 4 s, unanswered
    auto session = open_ssh_session(cfg, timings);
    ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error());
    std::jthread pauser([&link, &c] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      if (c.link_stops_too) {
        link.freeze();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      }
      testing::pause_this_process(c.pause);
      link.thaw();
    });
    auto r = run_remote_command(*session, c.command);
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    EXPECT_EQ(r->output, "done\n");
  }
}

TEST_F(BlockingSessionTest, APeerThatGoesSilentFailsTheCommand) {
  ORVANE_REQUIRE_SSHD(env);
  testing::TcpRelay relay(static_cast<uint16_t>(env.port()));
  auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  cfg.port = relay.port();
  auto session = open_ssh_session(cfg, quick_timings());
  ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error());
  ASSERT_TRUE(run_remote_command(*session, "true").has_value());

  relay.freeze();
  auto r = run_remote_command(*session, "echo never");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(display_desktop_error(r.error()),
              ::testing::StartsWith(std::string(texts::kServerStoppedAnswering) + texts::kWaitNewChannel +
                                    ": 1 keepalive requests unanswered, nothing from it for "));
}

// A server that falls silent is found within the keepalive bounds: the
// first request after its last answer goes unanswered for an interval. Its
// live twin, with the same timings and a command as quiet, runs to its end.
// An interval of 1 s is libssh2's 2 s, which the count must follow: taken
// for 1 s, a request libssh2 had not sent counted as unanswered, and a live
// server looked gone after 2 s.
TEST_F(BlockingSessionTest, ASilentPeerIsFoundWithinTheKeepaliveBoundsAndALiveOneIsNot) {
  ORVANE_REQUIRE_SSHD(env);
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool freeze;
    std::chrono::seconds interval;
    int max_unanswered;
  };
  const Case cases[] = {
      {"live, every 1 s, one unanswered", false, 1s, 1},
      {"frozen, every 1 s, one unanswered", true, 1s, 1},
      {"live, every 2 s, two unanswered", false, 2s, 2},
      {"frozen, every 2 s, two unanswered", true, 2s, 2},
  };
  constexpr auto kFreezeAt = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpRelay relay(static_cast<uint16_t>(env.port()));
    auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
    cfg.port = relay.port();
    SessionTimings timings;
    timings.io_timeout = 30s;  // only the keepalives can end a wait
    timings.keepalive_interval = c.interval;
    timings.max_unanswered_keepalives = c.max_unanswered;
    timings.teardown_timeout = 1s;
    auto session = open_ssh_session(cfg, timings);
    ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error());
    const auto interval = session->timings().keepalive_interval;
    EXPECT_EQ(interval, std::max(c.interval, std::chrono::seconds(2)));
    // Quiet for longer than a silent server is given.
    const auto quiet = (c.max_unanswered + 2) * interval;

    std::jthread freezer;
    if (c.freeze) {
      freezer = std::jthread([&relay, kFreezeAt] {
        std::this_thread::sleep_for(kFreezeAt);
        relay.freeze();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    auto r = run_remote_command(*session, fmt::format("sleep {}; echo done", quiet.count()));
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.freeze) {
      ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error()) << " after " << took / 1ms << " ms";
      EXPECT_EQ(r->output, "done\n");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(display_desktop_error(r.error()),
                ::testing::StartsWith(std::string(texts::kServerStoppedAnswering) + texts::kWaitRemoteCommand + ": " +
                                      std::to_string(c.max_unanswered) + " keepalive requests unanswered"));
    // A request is given a whole interval. At the latest, the server is found
    // (max + 1) intervals after it fell silent and one wait for the socket
    // (at most 1 s) later; the rest is slack for a loaded machine.
    EXPECT_GE(took, kFreezeAt + interval);
    EXPECT_LT(took, kFreezeAt + (c.max_unanswered + 1) * interval + 1s + 1500ms);
  }
}

// A server that sends keepalive requests of its own every second (sshd's
// ClientAliveInterval, common in hardened configurations), behind a link
// whose host acknowledges about 40 ms late: libssh2 answers each request by
// itself, and the acknowledgement of that answer says nothing of the remote
// program. A read of a program that hangs fails once the I/O time-out has
// passed; its twin, a program that answers after three of the server's
// requests, half the time-out, is read to its end.
TEST_F(BlockingSessionTest, TheServersOwnKeepalivesDoNotKeepAWaitForAHungProgramAlive) {
  ORVANE_REQUIRE_SSHD(env);
  using namespace std::chrono_literals;
  constexpr auto kIoTimeout = 6s;
  testing::SshdVariant sshd(env, {"ClientAliveInterval 1", "ClientAliveCountMax 100"});
  struct Case {
    const char* name;
    const char* command;
    bool answers;
  };
  const Case cases[] = {
      {"a program that hangs", "sleep 30", false},
      {"a program that answers in time", "sleep 3; echo done", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpRelay link(sshd.port());
    link.acknowledge_late();
    auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
    cfg.port = link.port();
    SessionTimings timings;  // keepalives of ours every 20 s: none within the wait
    timings.io_timeout = kIoTimeout;
    timings.teardown_timeout = 1s;
    auto session = open_ssh_session(cfg, timings);
    ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error());
    NonBlockingScope non_blocking(*session);
    auto channel = open_session_channel(*session);
    ASSERT_TRUE(channel.has_value()) << display_desktop_error(channel.error());
    ASSERT_TRUE(finish_channel_request(*session, [&] {
                  return libssh2_channel_process_startup(channel->raw(), "exec", 4, c.command,
                                                         static_cast<unsigned>(std::strlen(c.command)));
                }).has_value());
    char buf[64];
    const auto start = std::chrono::steady_clock::now();
    auto n = finish_nonblocking_step(
        *session, [&] { return libssh2_channel_read(channel->raw(), buf, sizeof buf); },
        WaitBound::io_timeout(channel->raw()));
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.answers) {
      ASSERT_TRUE(n.has_value()) << display_desktop_error(n.error()) << " after " << took / 1ms << " ms";
      EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(*n, 0))), "done\n");
      continue;
    }
    ASSERT_FALSE(n.has_value()) << "the program answered";
    EXPECT_EQ(display_desktop_error(n.error()),
              std::string(texts::kServerStoppedAnswering) + texts::kWaitServerAnswer + ": nothing from it for 6 s");
    EXPECT_GE(took, kIoTimeout);
    // One wait for the socket (at most 1 s) after the bound, and slack for
    // a loaded machine; the server's requests came every second throughout.
    EXPECT_LT(took, kIoTimeout + 1s + 1500ms) << "the answers to the server's keepalives kept the wait alive";
    EXPECT_GT(link.bytes_to_client(), 0u);
  }
}

TEST_F(BlockingSessionTest, KeepaliveIsSentOncePerInterval) {
  ORVANE_REQUIRE_SSHD(env);
  auto session = open_ssh_session(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(send_keepalive_if_due(*session, "test"));
  EXPECT_FALSE(send_keepalive_if_due(*session, "test"));
}

// True is said only for a request that went out: with libssh2 at 2 s, a
// session asked for 1 s says false after 1 s, and true after 2 s.
TEST_F(BlockingSessionTest, KeepaliveAtOneSecondGoesOutEveryTwo) {
  ORVANE_REQUIRE_SSHD(env);
  using namespace std::chrono_literals;
  SessionTimings timings;
  timings.keepalive_interval = 1s;
  auto session = open_ssh_session(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")), timings);
  ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error());
  EXPECT_EQ(session->timings().keepalive_interval, 2s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(send_keepalive_if_due(*session, "test"));
  EXPECT_FALSE(send_keepalive_if_due(*session, "test"));
  std::this_thread::sleep_until(start + 1200ms);
  EXPECT_FALSE(send_keepalive_if_due(*session, "test"));
  std::this_thread::sleep_until(start + 2200ms);
  EXPECT_TRUE(send_keepalive_if_due(*session, "test"));
}

}  // namespace
}  // namespace orvane::ssh
