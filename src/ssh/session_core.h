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
#include <vector>

#include "ssh/ack_progress.h"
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
  // When the server was last heard from: its bytes reached the socket, or
  // its host took bytes of ours that counted as hearing (note_send_progress
  // in blocking_session.cc).
  std::chrono::steady_clock::time_point last_received = std::chrono::steady_clock::now();
  // When the server's own bytes last reached the socket. Read off the clock
  // as they are taken in, so an answer is never dated before its request
  // (no grain for OpenRequest::answered_by, unlike the kernel's dates).
  std::chrono::steady_clock::time_point last_data = last_received;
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
  // Bytes the server's host took off the socket's send queue, as seen at
  // each look, and the first keepalive request since the server's last data,
  // which only the bytes ahead of count (see note_send_progress in
  // blocking_session.cc).
  AckProgress acks{last_received};
  std::optional<OpenRequest> open_request;
  // Where the last keepalive request that went out stands in the stream,
  // from `offset` up to `end` (SocketSendState::written before and after).
  struct SentRequest {
    uint64_t offset = 0;
    uint64_t end = 0;
  };
  std::optional<SentRequest> last_request;
  // Bytes libssh2 sent on its own (BlockingSshSession::call), by the count
  // of bytes_sent, in order and apart; those below what the server's host
  // has acknowledged are dropped at each look.
  std::vector<ByteRange> libssh2_sends;
  // The last moment the server's host took bytes of ours that counted as
  // hearing from the server: what a wait bounded by the I/O time-out counts
  // from (WaitBound::io_timeout).
  std::chrono::steady_clock::time_point host_took{};
  // A keepalive request fell due while the socket had no room: counted as
  // asked, it goes out once the socket has room (send_keepalive).
  bool request_owed = false;
  // The last look at which bytes of the caller's waited in the socket's
  // send queue: the server cannot have had them, and only the keepalive
  // rule ends a wait meanwhile (WaitBound::io_timeout).
  std::chrono::steady_clock::time_point unsettled_at{};
  // When the last keepalive request went out, and when a call last sent
  // bytes of the caller's (BlockingSshSession::call).
  std::chrono::steady_clock::time_point last_request_at{};
  std::chrono::steady_clock::time_point caller_sent_at{};
  // Bytes waiting unread in the socket at the last look (note_unread).
  int unread_seen = 0;
  // When send_keepalive last asked libssh2 to send one.
  std::chrono::steady_clock::time_point last_keepalive{};
  // Set by the owner's thread, and by on_stop from the thread that stops it.
  std::atomic<bool> broken = false;
  // Set by a teardown step once the connection is shut down: the send
  // callback then reports every byte as gone, so that libssh2 drops the rest
  // of a packet it holds instead of refusing every later packet for its sake
  // (finish_teardown_step in blocking_session.cc).
  bool discard_sends = false;
  // Shuts the connection down when the opener's stop token is requested, so
  // that whatever waits on the server ends. Destroyed first: its destruction
  // waits for a callback running on another thread, which uses `fd`.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

// "[Session(<code>)] <message>" of the session's last error; `fallback_code`
// is used when libssh2 recorded none.
std::string session_error_text(LIBSSH2_SESSION* session, int fallback_code = 0);

}  // namespace orvane::ssh::detail
