#pragma once
// Whether a server's host has taken bytes of ours that the server needs
// before it can answer, as seen by looking at the socket now and then.
//
// While our bytes wait for a slow link (a paste, an upload), the server can
// neither get a request nor answer one, so its host acknowledging them shows
// the link alive and the wait to be the link's, not the server's. But an
// acknowledgement comes from the host's kernel, which takes bytes in while
// the server itself is hung, stopped or wedged, until its buffers fill: it
// proves the host, never the server. So only bytes ahead of what the server
// owes an answer to count (up to `counted_until`): the bytes before a
// keepalive request still on its way, or a request still on its way itself.
// Bytes sent after that (a keepalive request its host takes in, an upload
// that goes on after a request arrived) tell nothing of the server.
//
// Bytes acknowledged while none of ours waited at this look or the last do
// not count either: such bytes crossed at once, and the look cannot tell
// when.
//
// Owned by one thread.
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "ssh/tcp_state.h"

namespace orvane::ssh {

// The first keepalive request of a silence, which the server owes an
// answer: where its bytes begin in the stream we sent (the socket's written
// count just before it went out, SocketSendState::written) and when it went
// out. Until data from the server arrives after it, only the bytes ahead of
// it count (AckProgress::look's `counted_until`).
struct OpenRequest {
  uint64_t offset = 0;
  std::chrono::steady_clock::time_point sent_at{};

  // Whether data from the server that arrived at `data_at`, by a clock that
  // counts in ticks of `grain` (zero: a clock read as the bytes were taken
  // in), answers it. Data dated up to a tick before the request counts: the
  // kernel's clock (kKernelClockGrain) dates an answer that came right after
  // the request that early as often as not. Nothing the server said
  // before the request can be dated that close to it: a keepalive request
  // goes out only once that same clock has reported a whole interval
  // without data, and the acknowledgements of a hung server's host move no
  // date of data at all.
  bool answered_by(std::chrono::steady_clock::time_point data_at, std::chrono::milliseconds grain = {}) const {
    return data_at > sent_at - grain;
  }
};

// Notes a keepalive request that went out at `now`, `before` being what the
// kernel said of our bytes just before it (nullopt: it could not tell) and
// `data_at` when the server's data last arrived, by a clock that counts in
// ticks of `grain` (OpenRequest::answered_by): the first request since then
// becomes `open`, later ones of the same silence leave it as it is.
void note_keepalive_request(std::optional<OpenRequest>& open, const std::optional<SocketSendState>& before,
                            std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point data_at,
                            std::chrono::milliseconds grain = {});

// A stretch [begin, end) of the stream we sent, in the socket's stream
// offsets (SocketSendState::written), whose acknowledgement says nothing of
// the server: bytes libssh2 sent on its own, such as its answers to the
// server's keepalive requests, which a server sends while the program it
// runs hangs.
struct ByteRange {
  uint64_t begin = 0;
  uint64_t end = 0;
};

class AckProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

  // `start`: when the connection began (no look before it).
  explicit AckProgress(Clock::time_point start) : last_look_(start) {}

  // One look at `now`. `sent` is what the kernel says of our bytes; its
  // since_last_ack is used only when `ack_time_known`. Bytes up to stream
  // offset `counted_until` count (kAll: every byte). Returns the latest
  // moment the host took bytes that count since the previous look, or
  // nullopt when it took none: the kernel's last acknowledgement when every
  // byte acknowledged so far counts, else the previous look (the count
  // passed `counted_until` at some moment after it). Bytes within
  // `uncounted` (in order, apart) never count; those that end below what
  // earlier looks saw acknowledged may be left out.
  std::optional<Clock::time_point> look(Clock::time_point now, const SocketSendState& sent,
                                        uint64_t counted_until = kAll, bool ack_time_known = true,
                                        std::span<const ByteRange> uncounted = {});

 private:
  Clock::time_point last_look_;
  uint64_t acked_seen_ = 0;
  bool waited_ = false;  // our bytes waited at the last look
};

}  // namespace orvane::ssh
