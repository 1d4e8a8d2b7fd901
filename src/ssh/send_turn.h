#pragma once
// Which libssh2 calls a loop may make next on a non-blocking session.
//
// libssh2 sends one packet at a time. A packet that the socket took only in
// part, or not at all, stays inside the session; libssh2 refuses every other
// packet until the rest has left, and only the call that built the packet,
// made again with the same bytes, sends that rest. libssh2 tells that call
// by the address and length of the packet's first buffer alone. Where that
// buffer belongs to the channel (a write's data, a window adjustment, a
// channel request) no other call can be mistaken for it. Where it lies on
// the stack of the call that built it (a keepalive, a channel's end of file,
// the answer to a request of the server that a read came across), only a
// call from the very same depth finds it again: any other call leaves it
// stuck for good, and one whose own packet happens to lie at that address
// with that length is taken for it, so that its packet counts as sent though
// it never left and the first packet is later built a second time.
//
// So a loop keeps these rules:
//  - While a packet waits, the call that left it is made again before any
//    other call that sends. The only other calls meanwhile are quiet reads
//    (below).
//  - While none waits, a call is made only when the socket takes a whole
//    small packet now (BlockingSshSession::has_room), so that a packet built
//    on the stack always leaves whole, and only ever a channel's own packet
//    is left waiting. A read needs no room when it is quiet.
//  - A quiet read sends nothing of its own: it needs no window adjustment,
//    and it takes so little that the next read needs none either. An answer
//    to the server that it comes across is refused by libssh2 while another
//    packet waits, and kept until the transport is free; built while none
//    waits but the socket has no room, it is left waiting, and the next
//    read, quiet again, reaches it. (A read that must adjust the window
//    first would never reach it: libssh2 would refuse the adjustment for
//    the answer's sake, and the answer for the adjustment's.) So an answer
//    the server sends while the link takes nothing still reaches the
//    client, as much of it as the window allows.
//  - Calls take turns: a call held back because another's packet waited
//    goes first once the transport is free, before the call that kept it
//    waiting goes again. Otherwise an upload over a slow link, whose next
//    packet is built the moment the last has left, keeps the window
//    adjustment of the download on the same connection from ever leaving.
//
// One per loop, used by the thread that owns the session.
#include <libssh2.h>

#include <cstddef>
#include <optional>

#include "ssh/blocking_session.h"

namespace orvane::ssh {

class SendTurn {
 public:
  // The loop's calls that may send, each made from one place in the loop.
  enum class Call { kNone, kWrite, kEndOfFile, kRead, kResize };

  explicit SendTurn(const BlockingSshSession& session);

  // Starts a pass of the loop: the call held back first in the last pass
  // for another's packet goes first in this one.
  void begin_pass();

  // Whether `call` may be made now.
  bool may(Call call) const;
  // How many bytes, up to `len` (the most the loop ever reads at once), a
  // read from `channel` (made from the loop's one place for reads) may take
  // now; nullopt when it may not be made. Fewer than `len` (0 included) for
  // a quiet read. A read of 0 bytes still takes in what the server sent and
  // answers what asks for an answer.
  std::optional<size_t> may_read(LIBSSH2_CHANNEL* channel, size_t len) const;
  // After every call that may(), may_read() allowed: notes whether it left a
  // packet waiting, and that it had its turn.
  void made(Call call);

  // The loop waits for the socket to take bytes: a packet waits, or a call
  // of this pass was held back until the socket has room.
  bool needs_room() const { return session_.send_pending() || held_for_room_; }

 private:
  const BlockingSshSession& session_;
  // The call that left the waiting packet; kNone while none waits, or when it
  // was left by a call before the loop began (any call may then finish it).
  Call owner_ = Call::kNone;
  // Whether a packet waited after the last call.
  bool was_pending_;
  // The call held back first in this pass because another call's packet
  // waited, or went before it; and the one of the last pass, which goes
  // before any other in this pass until it has been made.
  mutable Call held_back_ = Call::kNone;
  Call first_in_line_ = Call::kNone;
  mutable bool held_for_room_ = false;

  bool hold_back(Call call) const;
};

// The most a quiet read from `channel` may take (see above): libssh2 sends a
// window adjustment before a read of n bytes once the window it has granted
// the server has fallen below three quarters of the initial one plus n, so
// a read of no more than the window's excess over those three quarters
// needs none, and leaves the next read of 0 bytes needing none. nullopt when
// even a read of 0 bytes would adjust the window.
std::optional<size_t> quiet_read_bytes(LIBSSH2_CHANNEL* channel);

}  // namespace orvane::ssh
