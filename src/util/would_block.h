// Whether a failed non-blocking socket call only has to wait for readiness.
#pragma once

#include <cerrno>

namespace orvane {

// True for the errors after which the same call succeeds later (EINTR
// included): the caller polls and tries again instead of closing.
inline bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace orvane
