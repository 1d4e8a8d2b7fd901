// Channels, the SFTP subsystem, keepalives and dead peers on the asynchronous
// SSH stack, against the private test sshd.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "ssh/async_channel.h"
#include "ssh/async_connect.h"
#include "ssh/async_exec.h"
#include "ssh/async_sftp.h"
#include "ssh/async_texts.h"
#include "ssh_test_util.h"
#include "support/temp_home.h"
#include "tcp_relay.h"

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;
using orvane::testing::TempHome;

RemoteConfig key_config(const orvane::testing::SshdEnv& env) {
  return orvane::testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
}

TEST(AsyncSshChannels, ExecChannelsAndSftpShareOneConnection) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  auto conn = connect_ssh(key_config(env));
  ASSERT_TRUE(conn.has_value()) << display_desktop_error(conn.error());

  // The home query the remote file system starts with, message by message.
  auto ch = AsyncExecChannel::open(*conn);
  ASSERT_TRUE(ch.has_value()) << display_desktop_error(ch.error());
  ASSERT_TRUE((*ch)->exec("printf %s \"$HOME\"").has_value());
  std::string out;
  std::optional<uint32_t> status;
  for (;;) {
    const ChannelMessage m = (*ch)->next_message(8s);
    ASSERT_NE(m.kind, ChannelMessageKind::kTimedOut);
    if (m.kind == ChannelMessageKind::kData) out += m.data;
    if (m.kind == ChannelMessageKind::kExitStatus) status = m.exit_status;
    if (m.kind == ChannelMessageKind::kEof || m.kind == ChannelMessageKind::kClose) break;
  }
  EXPECT_EQ(out, env.get("SSH_TEST_HOME"));

  // SFTP on a second channel of the same connection, while the first is open.
  auto sftp = AsyncSftpSession::open(*conn);
  ASSERT_TRUE(sftp.has_value()) << display_desktop_error(sftp.error());
  const std::string path = out + "/async-sftp-probe.txt";
  const std::string body = "written over sftp\n";
  const bool wrote = (*sftp)->call([&](sftp_session s) {
    sftp_file f = sftp_open(s, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (f == nullptr) return false;
    const bool ok = sftp_write(f, body.data(), body.size()) == static_cast<ssize_t>(body.size());
    return sftp_close(f) == SSH_OK && ok;
  });
  ASSERT_TRUE(wrote);
  const bool is_dir = (*sftp)->call([&](sftp_session s) {
    sftp_attributes a = sftp_stat(s, out.c_str());
    const bool dir = a != nullptr && a->type == SSH_FILEXFER_TYPE_DIRECTORY;
    sftp_attributes_free(a);
    return dir;
  });
  EXPECT_TRUE(is_dir);

  // And a third channel reads back what SFTP wrote.
  auto cat = async_exec_command(*conn, "cat async-sftp-probe.txt && rm async-sftp-probe.txt");
  ASSERT_TRUE(cat.has_value()) << display_desktop_error(cat.error());
  EXPECT_EQ(cat->output, body);
  EXPECT_EQ(cat->exit_status, 0);
}

TEST(AsyncSshChannels, CommandOutputAndExitStatus) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  auto conn = connect_ssh(key_config(env));
  ASSERT_TRUE(conn.has_value()) << display_desktop_error(conn.error());
  struct Case {
    const char* command;
    int32_t exit_status;
    const char* output;
  };
  const Case kCases[] = {
      {"printf out", 0, "out"},
      {"printf out; printf err >&2", 0, "out\nerr"},
      {"printf err >&2", 0, "\nerr"},
      {"printf out; printf ' \\n' >&2", 0, "out"},
      {"exit 3", 3, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    auto r = async_exec_command(*conn, c.command);
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    EXPECT_EQ(r->exit_status, c.exit_status);
    EXPECT_EQ(r->output, c.output);
  }
}

TEST(AsyncSshChannels, RunCommandConnectsRunsAndDrops) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  auto r = async_run_command(key_config(env), "uname -sm");
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(r->output.rfind("Linux ", 0), 0u) << r->output;
}

// A password login to a loopback port that has no SSH server behind it.
RemoteConfig config_for_port(uint16_t port) {
  RemoteConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = port;
  cfg.username = "nobody";
  cfg.password = "unused";
  return cfg;
}

// Checks that `text` is the keepalive time-out and states a silence of at
// least `bound` and at most `most` (the time the test saw pass).
void expect_silence_stated(const std::string& text, std::chrono::milliseconds bound,
                           std::chrono::steady_clock::duration most) {
  const auto stated = orvane::testing::keepalive_timeout_seconds(text);
  ASSERT_TRUE(stated.has_value()) << text;
  EXPECT_GE(*stated, std::chrono::duration<double>(bound).count()) << text;
  EXPECT_LE(*stated, std::chrono::duration<double>(most).count()) << text;
}

// The keepalive rule with 200 ms for 20 s: a peer that never speaks ends the
// attempt after four intervals, not before and not never.
TEST(AsyncSshKeepalive, PeerThatNeverAnswersEndsTheConnect) {
  TempHome home;
  orvane::testing::SilentListener peer;
  const RemoteConfig cfg = config_for_port(peer.port());
  const auto started = std::chrono::steady_clock::now();
  auto conn = connect_ssh_with(cfg, AsyncSshTimings{200ms, 3});
  const auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind(), DesktopErrorKind::AsyncSsh);
  expect_silence_stated(display_desktop_error(conn.error()), 800ms, elapsed);
  EXPECT_GE(elapsed, 800ms);
}

TEST(AsyncSshKeepalive, StopRequestEndsAPendingConnect) {
  TempHome home;
  orvane::testing::SilentListener peer;
  const RemoteConfig cfg = config_for_port(peer.port());
  std::stop_source stop;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  auto conn = connect_ssh(cfg, stop.get_token());
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(display_desktop_error(conn.error()), async_texts::kCancelled);
}

TEST(AsyncSshKeepalive, QuietServerIsKeptAliveAndFrozenOneIsDropped) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  orvane::testing::TcpRelay proxy(static_cast<uint16_t>(env.port()));
  RemoteConfig cfg = key_config(env);
  cfg.port = proxy.port();
  // known_hosts names the proxy's port; the server's key is accepted as new.
  auto conn = connect_ssh_with(cfg, AsyncSshTimings{300ms, 3});
  ASSERT_TRUE(conn.has_value()) << display_desktop_error(conn.error());

  // Two seconds without output are longer than the 1.2 s limit: only the
  // answered keepalives keep the session open.
  auto quiet = async_exec_command(*conn, "sleep 2; printf done");
  ASSERT_TRUE(quiet.has_value()) << display_desktop_error(quiet.error());
  EXPECT_EQ(quiet->output, "done");

  auto ch = AsyncExecChannel::open(*conn);
  ASSERT_TRUE(ch.has_value());
  ASSERT_TRUE((*ch)->exec("sleep 30").has_value());
  proxy.freeze();
  const auto frozen = std::chrono::steady_clock::now();
  // A request that waits for the frozen server returns once the limit is hit.
  auto sftp = AsyncSftpSession::open(*conn);
  ASSERT_FALSE(sftp.has_value());
  // The server's last answer came at most a keepalive interval before the
  // freeze.
  expect_silence_stated(display_desktop_error(sftp.error()), 1200ms,
                        std::chrono::steady_clock::now() - frozen + 300ms);
  // And the open channel's reader learns that nothing more will come.
  ChannelMessage m;
  do {
    m = (*ch)->next_message();
  } while (m.kind != ChannelMessageKind::kEnded);
  EXPECT_TRUE((*conn)->ended());
}

}  // namespace
}  // namespace orvane::ssh
