#pragma once
// What the tunnel tests share: a fixture with the private test sshd, a small
// HTTP service of the test's own standing in for the service on the machine
// (tests/launch/tunnel_peer.h), a private home whose known_hosts lists the
// server, and a DesktopState to start tunnels in.
#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/desktop_state.h"
#include "launch/remote_rig.h"
#include "launch/tunnel.h"
#include "launch/tunnel_peer.h"

namespace orvane::launch::tunnel_rig {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr char kToken[] = "tok-0123456789abcdef0123456789abcdef";

inline std::string url_of(uint16_t port) { return fmt::format("http://127.0.0.1:{}/", port); }

// Short bounds for the tests that wait for a silent server.
inline TunnelOptions quick_options() {
  TunnelOptions o;
  // Silent for 6 s: gone. Shorter, and a loaded machine's pause before a
  // response's first bytes is taken for a dead link.
  o.session.keepalive_interval = 2s;
  o.session.max_unanswered_keepalives = 2;
  // Also bounds a write the frozen link no longer takes, and each tunnelled
  // connection's SSH login: a busy two-core machine has taken more than 5 s
  // for one.
  o.session.io_timeout = 10000ms;
  o.session.teardown_timeout = 500ms;
  return o;
}

// Waits until `done` holds, for at most `bound`.
template <class Fn>
bool eventually(Fn done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class TunnelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = testing::load_sshd_env();
    if (!loaded) GTEST_FAIL() << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    env_ = *loaded;
    trust_port(static_cast<uint16_t>(env_.port()));
    cfg_ = testing::sshd_config(env_, std::nullopt, env_.get("SSH_KEY_ED25519"));
    cfg_.install_root = "/srv/orvane";
    cfg_.local_port = testing::free_local_port();
    cfg_.remote_port = peer_.port();
  }

  // Lets the sessions through a relay on `port` find the server's keys, as
  // they would after a first connect; concurrent first connects would
  // otherwise race to record them.
  void trust_port(uint16_t port) {
    const std::string known = testing::read_file(env_.get("SSHD_KNOWN_HOSTS"));
    const std::string from = fmt::format("[127.0.0.1]:{} ", env_.port());
    const std::string to = fmt::format("[127.0.0.1]:{} ", port);
    std::string lines = known;
    for (size_t at = 0; (at = lines.find(from, at)) != std::string::npos; at += to.size()) {
      lines.replace(at, from.size(), to);
    }
    std::filesystem::create_directories(home_.path() / ".ssh");
    std::ofstream(home_.path() / ".ssh/known_hosts", std::ios::app) << lines;
  }

  // A copy of cfg_ whose sessions go through `port` (a relay or another
  // sshd, its keys trusted), on a local port of its own.
  RemoteConfig through(uint16_t port) {
    trust_port(port);
    RemoteConfig cfg = cfg_;
    cfg.port = port;
    cfg.local_port = testing::free_local_port();
    return cfg;
  }

  std::expected<void, DesktopError> start(DesktopState& state, const RemoteConfig& cfg,
                                          const TunnelOptions& options = {}) {
    const std::string url = url_of(cfg.local_port);
    return ensure_tunnel(state, cfg, url, url + "?desktop_token=" + kToken, options);
  }
  std::expected<void, DesktopError> start(const TunnelOptions& options = {}) { return start(*state_, cfg_, options); }

  std::string desktop_log_text() const { return testing::read_file(home_.app_data() / "desktop.log"); }
  // What is logged from now on: a case's own lines, after those of the
  // cases before it.
  auto log_from_now() const {
    return [this, before = desktop_log_text().size()] { return desktop_log_text().substr(before); };
  }

  // What the tunnels logged says why a connection ended early.
  void TearDown() override {
    if (HasFailure()) std::cout << "desktop.log:\n" << desktop_log_text() << "\n";
  }

  testing::TempHome home_;
  testing::SshdEnv env_;
  testing::TunnelPeer peer_{"A"};
  RemoteConfig cfg_;
  // Last: its threads are stopped and joined before the peer goes.
  std::unique_ptr<DesktopState> state_ = std::make_unique<DesktopState>();
};

}  // namespace orvane::launch::tunnel_rig
