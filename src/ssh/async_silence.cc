#include "ssh/async_silence.h"

#include <algorithm>

namespace orvane::ssh {

ServerSilence::ServerSilence(std::chrono::milliseconds limit, std::chrono::milliseconds look_interval,
                             Clock::time_point start)
    : limit_(limit), look_interval_(look_interval), heard_(start), acks_(start) {}

ServerSilence::Verdict ServerSilence::look(Clock::time_point now, std::optional<std::chrono::milliseconds> data_idle,
                                           const std::optional<SocketSendState>& sent,
                                           const std::optional<OpenRequest>& request) {
  using std::chrono::milliseconds;
  if (sent) {
    // Unknown data arrival leaves a request standing: only bytes ahead of
    // it count.
    const bool owed = request && !(data_idle && request->answered_by(now - *data_idle, kKernelClockGrain));
    if (const auto took = acks_.look(now, *sent, owed ? request->offset : AckProgress::kAll)) {
      heard_ = std::max(heard_, *took);
    }
  }
  if (!data_idle) return {false, milliseconds(0), look_interval_};

  const auto silence = std::min(std::chrono::duration_cast<milliseconds>(now - heard_), *data_idle);
  if (silence >= limit_) return {true, silence, milliseconds(0)};
  return {false, silence, std::min(limit_ - silence, look_interval_)};
}

void note_keepalive_sent(std::optional<OpenRequest>& open, const std::optional<SocketSendState>& before,
                         ServerSilence::Clock::time_point now, std::chrono::milliseconds data_idle) {
  note_keepalive_request(open, before, now, now - data_idle, kKernelClockGrain);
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
