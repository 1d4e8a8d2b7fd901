#include "ssh/ack_progress.h"

#include <algorithm>

namespace orvane::ssh {

namespace {

// How many bytes below stream offset `end` lie outside `uncounted`.
uint64_t counted_below(uint64_t end, std::span<const ByteRange> uncounted) {
  uint64_t n = end;
  for (const auto& r : uncounted) {
    if (r.begin < end) n -= std::min(r.end, end) - r.begin;
  }
  return n;
}

bool within(uint64_t offset, std::span<const ByteRange> uncounted) {
  return std::any_of(uncounted.begin(), uncounted.end(),
                     [offset](const ByteRange& r) { return r.begin <= offset && offset < r.end; });
}

}  // namespace

std::optional<AckProgress::Clock::time_point> AckProgress::look(Clock::time_point now, const SocketSendState& sent,
                                                                uint64_t counted_until, bool ack_time_known,
                                                                std::span<const ByteRange> uncounted) {
  const bool waits = sent.queued > 0;
  std::optional<Clock::time_point> took;
  if (counted_below(std::min(sent.acked, counted_until), uncounted) >
          counted_below(std::min(acked_seen_, counted_until), uncounted) &&
      (waits || waited_)) {
    // The count grew after the last look, and by the kernel's last
    // acknowledgement at the latest; that one may be of bytes that do not
    // count, which the last look had not seen either.
    Clock::time_point at = last_look_;
    if (sent.acked <= counted_until && (sent.acked == 0 || !within(sent.acked - 1, uncounted))) {
      at = ack_time_known ? std::clamp(now - sent.since_last_ack, last_look_, now) : now;
    }
    took = at;
  }
  acked_seen_ = std::max(acked_seen_, sent.acked);
  waited_ = waits;
  last_look_ = now;
  return took;
}

void note_keepalive_request(std::optional<OpenRequest>& open, const std::optional<SocketSendState>& before,
                            std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point data_at,
                            std::chrono::milliseconds grain) {
  if (open && !open->answered_by(data_at, grain)) return;
  if (before) {
    open = OpenRequest{before->written(), now};
  } else {
    open.reset();
  }
}

}  // namespace orvane::ssh
