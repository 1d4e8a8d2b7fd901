#include "ssh/async_silence.h"

#include <algorithm>

namespace orvane::ssh {

ServerSilence::ServerSilence(std::chrono::milliseconds limit, std::chrono::milliseconds look_interval,
                             Clock::time_point start)
    : limit_(limit), look_interval_(look_interval), last_look_(start), heard_(start) {}

ServerSilence::Verdict ServerSilence::look(Clock::time_point now, std::optional<std::chrono::milliseconds> data_idle,
                                           const std::optional<SocketSendState>& sent) {
  using std::chrono::milliseconds;
  if (sent) {
    const bool waits = sent->queued > 0;
    if (sent->acked != acked_seen_ && (waits || waited_)) {
      // The count grew after the last look, and by the kernel's last
      // acknowledgement at the latest.
      const auto last_ack = now - sent->since_last_ack;
      heard_ = std::max({heard_, last_look_, std::min(last_ack, now)});
    }
    acked_seen_ = sent->acked;
    waited_ = waits;
  }
  last_look_ = now;
  if (!data_idle) return {false, milliseconds(0), look_interval_};

  const auto silence = std::min(std::chrono::duration_cast<milliseconds>(now - heard_), *data_idle);
  if (silence >= limit_) return {true, silence, milliseconds(0)};
  auto next = limit_ - silence;
  if (waited_) next = std::min(next, look_interval_);
  return {false, silence, next};
}

}  // namespace orvane::ssh
