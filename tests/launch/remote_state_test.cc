// The remote state readers and the health check against the test sshd: what
// each file layout reads as, and which answers of a service count as healthy.
#include "launch/remote_state.h"

#include <gtest/gtest.h>

#include <chrono>

#include "remote_rig.h"
#include "ssh/tcp_relay.h"
#include "support/loopback_http_server.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;

class RemoteStateTest : public testing::RemoteRigTest {};

TEST_F(RemoteStateTest, InstalledVersionPrefersTheAppLayout) {
  struct Case {
    const char* name;
    std::optional<std::string> app;       // app/current/orvane_dev/VERSION
    std::optional<std::string> releases;  // releases/current/orvane_dev/VERSION
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"line end dropped", std::nullopt, "1.4.2\n", "1.4.2"},
      {"blank file", std::nullopt, "   \n", std::nullopt},
      {"app wins", "2.0.0\r\n", "1.4.2", "2.0.0"},
      {"empty app hides releases", "", "1.4.2", std::nullopt},
      {"nothing installed", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run("rm -rf " + quoted("app") + " " + quoted("releases"));
    if (c.app) write_remote(dir_ + "/app/current/orvane_dev/VERSION", *c.app);
    if (c.releases) write_remote(dir_ + "/releases/current/orvane_dev/VERSION", *c.releases);
    RemoteConfig cfg = cfg_;
    cfg.install_root = " " + dir_ + "// ";
    auto v = read_remote_version(*session_, cfg);
    ASSERT_TRUE(v.has_value()) << display_desktop_error(v.error());
    EXPECT_EQ(*v, c.version);
  }
}

TEST_F(RemoteStateTest, StateFilesAreReadTrimmedUnderTheInstallRoot) {
  const std::string hash(64, 'a');
  write_remote(dir_ + "/run/auth.sha256", hash + "\n");
  write_remote(dir_ + "/run/desktop-runtime.marker", "cookie-samesite-lax-v1\n");
  write_remote(dir_ + "/run/app.sha256", "  \n");
  write_remote(dir_ + "/uploads/orvane-dev-server-1.0.0.tar.gz.sha256", std::string(64, 'b'));
  run("chmod 000 " + quoted("run/app.sha256"));
  for (const std::string& root : {dir_, dir_ + "//", "  " + dir_ + "/ "}) {
    SCOPED_TRACE(root);
    EXPECT_EQ(read_remote_auth_hash(*session_, root).value(), hash);
    EXPECT_EQ(read_remote_runtime_marker(*session_, root).value(), "cookie-samesite-lax-v1");
    EXPECT_EQ(read_remote_run_file(*session_, root, "app.sha256").value(), std::nullopt);
    EXPECT_EQ(read_remote_run_file(*session_, root, "runtime.sha256").value(), std::nullopt);
    EXPECT_EQ(read_remote_package_sha(*session_, root, "orvane-dev-server-1.0.0.tar.gz").value(),
              std::string(64, 'b'));
    EXPECT_EQ(read_remote_package_sha(*session_, root, "other.tar.gz").value(), std::nullopt);
  }
  // A hostile file name reads as the file it names, nothing more.
  EXPECT_EQ(read_remote_run_file(*session_, dir_, "x; touch pwned").value(), std::nullopt);
  EXPECT_EQ(run("cd && ls -A | grep -cx pwned || true"), "0\n");
}

TEST_F(RemoteStateTest, OnlyA200FromTheServiceIsHealthy) {
  testing::LoopbackHttpServer ok;
  ok.set("/health", {200, "{\"status\":\"ok\"}"});
  testing::LoopbackHttpServer no_content;
  no_content.set("/health", {204, ""});
  testing::LoopbackHttpServer redirect;
  redirect.set("/health", {302, ""});
  testing::SilentListener silent;
  const uint16_t closed = testing::free_local_port();

  const auto port_of = [](const testing::LoopbackHttpServer& s) {
    const std::string base = s.base_url();
    return static_cast<uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  };
  struct Case {
    const char* name;
    uint16_t port;
    bool healthy;
  };
  const Case cases[] = {
      {"200", port_of(ok), true},
      {"204", port_of(no_content), false},
      {"302", port_of(redirect), false},
      {"accepts but never answers", silent.port(), false},
      {"nothing listening", closed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteConfig cfg = cfg_;
    cfg.remote_port = c.port;
    const auto start = std::chrono::steady_clock::now();
    auto h = remote_health_check(*session_, cfg);
    ASSERT_TRUE(h.has_value()) << display_desktop_error(h.error());
    EXPECT_EQ(*h, c.healthy);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
  EXPECT_EQ(ok.requested_paths(), std::vector<std::string>{"/health"});
}

// A link that dies is the readers' error, found within the session's
// bounds. Its live twin, with the same timings, reads through: the health
// check of a service that accepts and never answers is quiet for its own 3 s
// time-out, longer than a miscounted keepalive once allowed.
TEST_F(RemoteStateTest, AChannelFailureIsTheReadersError) {
  testing::SilentListener silent;
  struct Case {
    const char* name;
    bool freeze;
  };
  for (const Case c : {Case{"frozen", true}, Case{"live", false}}) {
    SCOPED_TRACE(c.name);
    const auto timings = dead_link_timings();
    auto [relay, via, session] = open_relayed(timings);
    ASSERT_TRUE(session.has_value());
    via.remote_port = silent.port();
    const auto interval = session->timings().keepalive_interval;
    if (c.freeze) relay->freeze();
    const auto start = std::chrono::steady_clock::now();
    auto v = read_remote_version(*session, via);
    auto h = remote_health_check(*session, via);
    const auto took = std::chrono::steady_clock::now() - start;
    if (!c.freeze) {
      ASSERT_TRUE(v.has_value()) << display_desktop_error(v.error());
      ASSERT_TRUE(h.has_value()) << display_desktop_error(h.error());
      EXPECT_FALSE(*h);
      continue;
    }
    ASSERT_FALSE(v.has_value());
    ASSERT_FALSE(h.has_value());
    // Each read fails within the I/O time-out or the keepalive bounds,
    // whichever ends it first; the rest is slack.
    const auto bound = std::max<std::chrono::milliseconds>(timings.io_timeout, (timings.max_unanswered_keepalives + 1) * interval);
    EXPECT_LT(took, 2 * bound + 2s);
  }
}

}  // namespace
}  // namespace orvane::launch
