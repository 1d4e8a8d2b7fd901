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
  return {false, silence, std::min(limit_ - silence, look_interval_)};
}

int KeepaliveSchedule::sent_in_silence(Clock::time_point now, std::chrono::milliseconds idle) const {
  // A request goes out only once the silence has lasted an interval: data
  // that the kernel dates later than half an interval before the last
  // request came after it (its clock counts in ticks of a few milliseconds,
  // an answer on a fast link comes sooner), and began a new silence.
  return now - idle < last_sent_ - interval_ / 2 ? sent_ : 0;
}

bool KeepaliveSchedule::due(Clock::time_point now, std::chrono::milliseconds idle) const {
  const int sent = sent_in_silence(now, idle);
  return sent < most_ && idle >= interval_ * (sent + 1);
}

void KeepaliveSchedule::sent(Clock::time_point now, std::chrono::milliseconds idle) {
  // A late request covers every interval the silence has reached.
  sent_ = std::max(sent_in_silence(now, idle) + 1, static_cast<int>(idle / interval_));
  last_sent_ = now;
}

std::optional<std::chrono::milliseconds> KeepaliveSchedule::wait(Clock::time_point now,
                                                                 std::chrono::milliseconds idle) const {
  const int sent = sent_in_silence(now, idle);
  if (sent >= most_) return std::nullopt;
  return std::max(interval_ * (sent + 1) - idle, std::chrono::milliseconds(0));
}

}  // namespace orvane::ssh
