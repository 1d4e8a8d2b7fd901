#pragma once
// What the kernel says of a TCP connection's peer: when its last data came,
// and what became of the bytes we sent it. Both SSH stacks judge a server's
// silence by these.
#include <chrono>
#include <cstdint>
#include <optional>

namespace orvane::ssh {

// How long ago the kernel last received data from the peer on this socket;
// nullopt when the kernel cannot tell. Safe from any thread.
std::optional<std::chrono::milliseconds> socket_receive_idle(int fd);

// The kernel counts the times it reports (how long ago data or an
// acknowledgement came) in its own clock's ticks: 4 ms on these machines, 10
// ms on a kernel built with the coarsest clock. A moment worked out as "now
// minus what the kernel reports", with now read after the kernel was asked,
// is therefore up to one tick off either way: data that came right after a
// request of ours may look up to a tick older than the request.
inline constexpr std::chrono::milliseconds kKernelClockGrain{10};

// What became of the bytes sent on this socket: how many the peer has
// acknowledged so far, how many wait in the kernel, unsent or not yet
// acknowledged, and how long ago the last acknowledgement of any kind came.
// acked + queued is every byte written to the socket so far, so it is also
// where the next byte written will stand in the stream.
struct SocketSendState {
  uint64_t acked = 0;
  uint64_t queued = 0;
  std::chrono::milliseconds since_last_ack{0};

  uint64_t written() const { return acked + queued; }
};
// nullopt when the kernel cannot tell. Safe from any thread.
std::optional<SocketSendState> socket_send_state(int fd);

}  // namespace orvane::ssh
