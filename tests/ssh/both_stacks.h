// Logging in to a server on either SSH stack, for tests that hold both to
// the same behaviour.
#pragma once

#include <stop_token>
#include <string>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "ssh/async_connect.h"
#include "ssh/blocking_session.h"

namespace orvane::testing {

enum class Stack { kBlocking, kAsync };

inline const char* stack_name(Stack stack) { return stack == Stack::kBlocking ? "blocking" : "async"; }

// Connects and logs in on `stack` with the given timings (each stack reads
// its own), then drops the connection; "" on success, else the error's
// display text.
inline std::string log_in_on(Stack stack, const RemoteConfig& cfg, const ssh::SessionTimings& blocking = {},
                             const ssh::AsyncSshTimings& async = {}, std::stop_token stop = {}) {
  if (stack == Stack::kBlocking) {
    auto session = ssh::open_ssh_session(cfg, blocking, stop);
    return session ? std::string() : display_desktop_error(session.error());
  }
  auto conn = ssh::connect_ssh_with(cfg, async, stop);
  return conn ? std::string() : display_desktop_error(conn.error());
}

}  // namespace orvane::testing
