#pragma once
// What the deployment tests on the SSH side share: a session to the private
// test sshd as its test account, a remote temporary folder of the test's own
// (removed afterwards, together with any process the test recorded in it),
// and small helpers for remote files and local ports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/headless_host.h"
#include "launch/texts.h"
#include "ssh/remote_command.h"
#include "ssh/ssh_test_util.h"
#include "ssh/tcp_relay.h"
#include "support/free_port.h"
#include "support/temp_home.h"
#include "util/base64.h"

namespace orvane::testing {

// The "desktop-log" lines a host received, in order.
inline std::vector<std::string> progress_lines(const HeadlessHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.events()) {
    if (e.name == launch::texts::kProgressEvent && e.payload.is_string()) out.push_back(e.payload.get<std::string>());
  }
  return out;
}

// A test fixture with a session to the rig and a remote folder of its own.
class RemoteRigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = load_sshd_env();
    if (!loaded) GTEST_FAIL() << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    env_ = *loaded;
    cfg_ = sshd_config(env_, std::nullopt, env_.get("SSH_KEY_ED25519"));
    auto s = ssh::open_ssh_session(cfg_);
    ASSERT_TRUE(s.has_value()) << display_desktop_error(s.error());
    session_.emplace(std::move(*s));
    auto dir = ssh::run_remote_command(*session_, "mktemp -d \"$HOME/orvane-launch-test.XXXXXX\"");
    ASSERT_TRUE(dir.has_value() && dir->exit_status == 0);
    dir_ = dir->output;
    while (!dir_.empty() && (dir_.back() == '\n' || dir_.back() == ' ')) dir_.pop_back();
    cfg_.install_root = dir_;
  }

  void TearDown() override {
    if (dir_.empty()) return;
    // A fresh session: the test's own may be broken on purpose.
    auto s = ssh::open_ssh_session(cfg_);
    if (!s) return;
    // Processes the test started note their ids in <dir>/pids or run/service.pid.
    const std::string q = ssh::shell_quote(dir_);
    (void)ssh::run_remote_command(
        *s, "for f in " + q + "/pids " + q + "/run/service.pid; do [ -f \"$f\" ] && kill $(cat \"$f\") 2>/dev/null; done; "
            "sleep 0.2; rm -rf " + q);
  }

  // Runs a remote command that must succeed.
  std::string run(const std::string& command) {
    auto r = ssh::run_remote_command(*session_, command);
    EXPECT_TRUE(r.has_value()) << (r ? "" : display_desktop_error(r.error()));
    if (!r) return {};
    EXPECT_EQ(r->exit_status, 0) << command << "\n" << r->output;
    return r->output;
  }

  // Writes `content` (any bytes) to a remote file, creating its folder.
  void write_remote(const std::string& path, const std::string& content) {
    const std::string q = ssh::shell_quote(path);
    run("mkdir -p \"$(dirname " + q + ")\" && printf %s " + ssh::shell_quote(base64_encode(content)) +
        " | base64 -d > " + q);
  }

  std::string quoted(const std::string& relative) const { return ssh::shell_quote(dir_ + "/" + relative); }

  // Bounds that find a dead link in seconds: keepalives asked every 1 s
  // (libssh2 sends them every 2 s), one left unanswered.
  static ssh::SessionTimings dead_link_timings() {
    using namespace std::chrono_literals;
    ssh::SessionTimings timings;
    timings.io_timeout = 2s;
    timings.keepalive_interval = 1s;
    timings.max_unanswered_keepalives = 1;
    timings.teardown_timeout = 1s;
    return timings;
  }

  // A session to the rig through a relay that the test can freeze.
  struct RelayedSession {
    std::unique_ptr<TcpRelay> relay;
    RemoteConfig via;  // cfg_ with the relay's port
    std::optional<ssh::BlockingSshSession> session;
  };
  RelayedSession open_relayed(const ssh::SessionTimings& timings) {
    RelayedSession r{std::make_unique<TcpRelay>(static_cast<uint16_t>(env_.port())), cfg_, std::nullopt};
    r.via.port = r.relay->port();
    auto opened = ssh::open_ssh_session(r.via, timings);
    EXPECT_TRUE(opened.has_value()) << display_desktop_error(opened.error());
    if (opened) r.session.emplace(std::move(*opened));
    return r;
  }

  SshdEnv env_;
  TempHome home_;
  RemoteConfig cfg_;
  std::optional<ssh::BlockingSshSession> session_;
  std::string dir_;
  HeadlessHost host_;
};

}  // namespace orvane::testing
