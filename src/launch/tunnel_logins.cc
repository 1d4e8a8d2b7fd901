#include "launch/tunnel_logins.h"

#include <libssh2.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "core/thread_registry.h"
#include "ssh/texts.h"

namespace orvane::launch {
namespace {

// libssh2's text for a handshake that read no greeting: the connection
// ended (or was reset) before the server sent one.
constexpr char kNoGreeting[] = "Failed getting banner";

// The pause before retry `n` (0 first): doubled each time up to the
// longest, then between half and all of that.
std::chrono::milliseconds retry_pause(int n) {
  auto pause = kFirstLoginRetryPause;
  for (int i = 0; i < n && pause < kLongestLoginRetryPause; ++i) pause *= 2;
  pause = std::min(pause, kLongestLoginRetryPause);
  thread_local std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<long> part(pause.count() / 2, pause.count());
  return std::chrono::milliseconds(part(random));
}

}  // namespace

TunnelLogins::Turn::~Turn() {
  if (logins_ != nullptr) logins_->release();
}

std::optional<TunnelLogins::Turn> TunnelLogins::await_turn(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!freed_.wait(lock, stop, [this] { return held_ < most_; })) return std::nullopt;
  ++held_;
  return Turn(this);
}

void TunnelLogins::release() {
  {
    std::lock_guard lock(mu_);
    --held_;
  }
  freed_.notify_one();
}

bool dropped_before_greeting(const DesktopError& error) {
  // sshd's own line for it, when it sent one.
  if (error.text().starts_with(ssh::texts::kTurnedAwayPrefix) && error.text().ends_with(ssh::texts::kTurnedAwaySuffix)) {
    return true;
  }
  if (error.kind() != DesktopErrorKind::BlockingSsh) return false;
  // A reset (sshd closed with our greeting unread) or an orderly end.
  for (const int code : {LIBSSH2_ERROR_SOCKET_RECV, LIBSSH2_ERROR_SOCKET_DISCONNECT}) {
    if (error.text() == DesktopError::blocking_ssh(code, kNoGreeting).text()) return true;
  }
  return false;
}

std::expected<ssh::BlockingSshSession, DesktopError> open_tunnel_session(const RemoteConfig& cfg,
                                                                        const ssh::SessionTimings& timings,
                                                                        TunnelLogins& logins, std::stop_token stop) {
  auto turn = logins.await_turn(stop);
  if (!turn) return std::unexpected(DesktopError::io(ECANCELED));
  for (int retry = 0;; ++retry) {
    auto session = ssh::open_ssh_session(cfg, timings, stop);
    if (session || retry >= kTunnelLoginRetries || !dropped_before_greeting(session.error())) return session;
    // The turn is kept through the pause: a login waiting for the server's
    // room counts against this tunnel's share as one under way does.
    if (!sleep_unless_stopped(stop, retry_pause(retry))) return session;
  }
}

}  // namespace orvane::launch
