#pragma once
// The SSH logins of one tunnel's connections. Every tunnelled connection
// logs in on a session of its own, and sshd drops new connections before
// its greeting once too many are logging in at once (its MaxStartups, 10 by
// default, counting every client's). So a tunnel lets only a few of its
// logins run at once, the others waiting their turn, and a login that the
// server dropped before its greeting is tried again, a few times, after a
// short pause that grows each time.
//
// Threads. One TunnelLogins is shared by a tunnel's listener and its relay
// threads (each holds a shared_ptr); open_tunnel_session runs on a relay
// thread. A stop ends a wait for a turn and a pause at once, and the stop
// shuts down a session being opened (open_ssh_session), so nothing here
// outlasts a stop by more than a wake-up.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "ssh/blocking_session.h"

namespace orvane::launch {

// How many logins of one tunnel run at once: below sshd's default
// MaxStartups (10), so a tunnel alone never makes it drop a connection.
inline constexpr size_t kMostTunnelLoginsAtOnce = 8;
// How many times a login the server dropped before its greeting is tried
// again, and the pause before the first retry; each pause doubles, up to
// the longest, and is shortened by a random part so that logins dropped
// together do not come back together.
inline constexpr int kTunnelLoginRetries = 8;
inline constexpr std::chrono::milliseconds kFirstLoginRetryPause{100};
inline constexpr std::chrono::milliseconds kLongestLoginRetryPause{2000};

// The turns of a tunnel's logins: at most `most` at once. Any thread.
class TunnelLogins {
 public:
  explicit TunnelLogins(size_t most = kMostTunnelLoginsAtOnce) : most_(most) {}
  TunnelLogins(const TunnelLogins&) = delete;
  TunnelLogins& operator=(const TunnelLogins&) = delete;

  // A turn, held until it is dropped.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : logins_(std::exchange(other.logins_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    friend class TunnelLogins;
    explicit Turn(TunnelLogins* logins) : logins_(logins) {}
    TunnelLogins* logins_;
  };

  // Waits until fewer than `most` turns are held, then takes one; nullopt
  // at once when `stop` is requested first.
  std::optional<Turn> await_turn(std::stop_token stop);

 private:
  void release();

  const size_t most_;
  std::mutex mu_;
  std::condition_variable_any freed_;
  size_t held_ = 0;  // guarded by mu_
};

// True when `error` is open_ssh_session's for a server that closed the
// connection before it sent its greeting: what sshd does to a connection
// past its MaxStartups.
bool dropped_before_greeting(const DesktopError& error);

// open_ssh_session for one of a tunnel's connections, in its turn among the
// tunnel's logins, tried again (kTunnelLoginRetries times at most) while
// the server drops it before its greeting. Its result is that of the last
// try; when `stop` was requested meanwhile, whatever the try gave (the
// caller looks at the stop).
std::expected<ssh::BlockingSshSession, DesktopError> open_tunnel_session(const RemoteConfig& cfg,
                                                                        const ssh::SessionTimings& timings,
                                                                        TunnelLogins& logins, std::stop_token stop);

}  // namespace orvane::launch
