#pragma once
// Internals of a blocking session shared by the session, its channels and the
// code that opens it. Not for use outside src/ssh.
#include <libssh2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "ssh/blocking_session.h"

namespace orvane::ssh::detail {

struct SessionCore {
  SessionCore() = default;
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;
  // Frees the libssh2 session (which frees its channels) and closes the
  // socket; a broken connection is shut down first so that nothing waits.
  ~SessionCore();

  int fd = -1;
  LIBSSH2_SESSION* session = nullptr;
  SessionTimings timings;
  // Stamped by the receive callback whenever the server sent bytes.
  std::chrono::steady_clock::time_point last_received = std::chrono::steady_clock::now();
  // When the last keepalive request went out, and how many have gone out
  // since the server was last heard from (counted anew at the first request
  // after last_received).
  std::chrono::steady_clock::time_point last_asked{};
  int unanswered = 0;
  // Bytes the send callback handed to the socket.
  uint64_t bytes_sent = 0;
  // The socket took less than libssh2 handed it on its last send: libssh2
  // holds the rest of a packet, which has to leave before any other.
  bool send_short = false;
  // How many of the bytes sent the server's host had taken off the socket's
  // send queue at the last look, and whether any still waited there then
  // (see note_send_progress in blocking_session.cc).
  uint64_t bytes_taken = 0;
  bool queued_at_last_look = false;
  // When send_keepalive last asked libssh2 to send one.
  std::chrono::steady_clock::time_point last_keepalive{};
  // Set by the owner's thread, and by on_stop from the thread that stops it.
  std::atomic<bool> broken = false;
  // Shuts the connection down when the opener's stop token is requested, so
  // that whatever waits on the server ends. Destroyed first: its destruction
  // waits for a callback running on another thread, which uses `fd`.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

// "[Session(<code>)] <message>" of the session's last error; `fallback_code`
// is used when libssh2 recorded none.
std::string session_error_text(LIBSSH2_SESSION* session, int fallback_code = 0);

}  // namespace orvane::ssh::detail
