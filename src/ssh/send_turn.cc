#include "ssh/send_turn.h"

#include <algorithm>

namespace orvane::ssh {

SendTurn::SendTurn(const BlockingSshSession& session) : session_(session), was_pending_(session.send_pending()) {}

void SendTurn::begin_pass() {
  first_in_line_ = held_back_;
  held_back_ = Call::kNone;
  held_for_room_ = false;
}

bool SendTurn::hold_back(Call call) const {
  // A read that waits to adjust the window goes first: until it has, the
  // server sends nothing more.
  if (held_back_ == Call::kNone || call == Call::kRead) held_back_ = call;
  return false;
}

bool SendTurn::may(Call call) const {
  if (session_.send_pending()) return owner_ == Call::kNone || owner_ == call || hold_back(call);
  if (first_in_line_ != Call::kNone && first_in_line_ != call) return hold_back(call);
  if (session_.has_room()) return true;
  held_for_room_ = true;
  return false;
}

std::optional<size_t> SendTurn::may_read(LIBSSH2_CHANNEL* channel, size_t len) const {
  const std::optional<size_t> most = quiet_read_bytes(channel);
  if (most && *most >= len) return len;  // quiet whatever the transport does
  const std::optional<size_t> quiet = most ? std::optional(std::min(*most, len)) : std::nullopt;
  if (session_.send_pending() && (owner_ == Call::kNone || owner_ == Call::kRead)) {
    // The read's own packet: an answer a quiet read left waiting, which
    // only another quiet read reaches, or an adjustment it began, which it
    // finishes first whatever it takes (and which is all that can wait
    // when no read is quiet).
    return quiet.value_or(len);
  }
  // A whole read has to adjust the window first: the read goes as soon as
  // nothing waits and the socket has room, before any other call; a quiet
  // one meanwhile.
  if (!session_.send_pending() && (first_in_line_ == Call::kNone || first_in_line_ == Call::kRead)) {
    if (session_.has_room()) return len;
    held_for_room_ = true;
  }
  hold_back(Call::kRead);
  return quiet;
}

void SendTurn::made(Call call) {
  if (call == first_in_line_) first_in_line_ = Call::kNone;
  const bool pending = session_.send_pending();
  if (!pending) {
    owner_ = Call::kNone;
  } else if (!was_pending_) {
    owner_ = call;
  }
  was_pending_ = pending;
}

std::optional<size_t> quiet_read_bytes(LIBSSH2_CHANNEL* channel) {
  unsigned long initial = 0;
  const unsigned long window = libssh2_channel_window_read_ex(channel, nullptr, &initial);
  const unsigned long floor = initial / 4 * 3;
  if (window < floor) return std::nullopt;
  return static_cast<size_t>(window - floor);
}

}  // namespace orvane::ssh
