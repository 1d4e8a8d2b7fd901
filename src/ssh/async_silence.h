#pragma once
// How long the server of an asynchronous SSH connection has been silent, as
// the connection's watchdog sees it when it looks now and then.
//
// Data from the server ends a silence; the kernel tells how long ago the
// last came. While our own bytes wait for a slow link (a paste, an upload),
// the server can neither get a keepalive request nor answer one, so bytes
// its host acknowledges count as hearing from it too, but only those ahead
// of the first keepalive request the server has left unanswered
// (ssh/ack_progress.h): the host's kernel acknowledges a request, and
// whatever follows it, while the server itself is hung. The kernel keeps
// only a running count of acknowledged bytes, so the watchdog compares
// counts between looks: a count that grew since the last look grew at some
// moment after it, and no later than the kernel's last acknowledgement. The
// kernel's last acknowledgement may be one of a zero-window probe that a
// frozen link's host still answers, long after the count last grew, so the
// watchdog looks at least once per keepalive interval, whether or not bytes
// wait (it cannot tell when they begin to): a link that dies during a paste,
// and a server that hangs behind a host that still acknowledges, are found
// within the silence bound and one interval, never a whole bound late.
//
// A frozen link takes nothing once its buffers are full; acknowledgements of
// its zero-window probes grow no count.
#include <chrono>
#include <optional>

#include "ssh/ack_progress.h"
#include "ssh/tcp_state.h"

namespace orvane::ssh {

class ServerSilence {
 public:
  using Clock = std::chrono::steady_clock;

  // `limit`: the silence that ends the connection; `look_interval`: the
  // longest time between two looks; `start`: when the
  // connection began (the first hearing, as far as acknowledgements go).
  ServerSilence(std::chrono::milliseconds limit, std::chrono::milliseconds look_interval, Clock::time_point start);

  struct Verdict {
    bool gone = false;                      // the silence has reached the limit
    std::chrono::milliseconds silence{0};   // the silence as seen now
    std::chrono::milliseconds next_look{0};  // when to look again, unless gone
  };

  // One look at `now`, read after the kernel was asked: `data_idle` is how
  // long ago the last data from the server arrived (socket_receive_idle),
  // `sent` what became of our bytes (socket_send_state), `request` the
  // keepalive request the server was last left owing (none: no request has
  // gone out yet). With no `data_idle` nothing can be told, and the next
  // look is `look_interval` away.
  Verdict look(Clock::time_point now, std::optional<std::chrono::milliseconds> data_idle,
               const std::optional<SocketSendState>& sent, const std::optional<OpenRequest>& request = std::nullopt);

 private:
  const std::chrono::milliseconds limit_;
  const std::chrono::milliseconds look_interval_;
  Clock::time_point heard_;  // the latest hearing by acknowledgement
  AckProgress acks_;
};

// Notes a keepalive request that a connection's owner sent at `now` for its
// watchdog: `before` is what the kernel said of our bytes just before it,
// `data_idle` how long the kernel then said the server had been silent
// (note_keepalive_request, the server's data dated by the kernel's clock).
void note_keepalive_sent(std::optional<OpenRequest>& open, const std::optional<SocketSendState>& before,
                         ServerSilence::Clock::time_point now, std::chrono::milliseconds data_idle);

// When a connection's owner sends keepalive requests: one each time the
// server's silence reaches another whole interval, and no more than `most`
// in one silence (the watchdog ends the connection one interval after the
// last). Data from the server ends the silence, also when it is the answer
// to a request that was read within the very call that sent it: the
// silence's start, not the passes of the owner, tells which requests belong
// to it. Owner thread only.
class KeepaliveSchedule {
 public:
  using Clock = ServerSilence::Clock;

  KeepaliveSchedule(std::chrono::milliseconds interval, int most) : interval_(interval), most_(most) {}

  // Whether a request is due at `now`, the server silent for `idle`.
  bool due(Clock::time_point now, std::chrono::milliseconds idle) const;
  // A request went out at `now`, the server silent for `idle`.
  void sent(Clock::time_point now, std::chrono::milliseconds idle);
  // How long from `now` until the next request falls due; nullopt when all
  // the silence may have are out (only data from the server brings more).
  std::optional<std::chrono::milliseconds> wait(Clock::time_point now, std::chrono::milliseconds idle) const;

 private:
  int sent_in_silence(Clock::time_point now, std::chrono::milliseconds idle) const;

  const std::chrono::milliseconds interval_;
  const int most_;
  int sent_ = 0;  // intervals of the silence covered by requests, as of last_sent_
  Clock::time_point last_sent_{};
};

}  // namespace orvane::ssh
