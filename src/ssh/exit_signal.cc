/*
 * Copies the signal name out of libssh2's buffer into a string the caller owns.
 */
#include "ssh/exit_signal.h"

namespace orvane::ssh {

std::optional<std::string> exit_signal(BlockingSshSession& session, LIBSSH2_CHANNEL* channel) {
  char* name = nullptr;
  size_t name_len = 0;
  if (libssh2_channel_get_exit_signal(channel, &name, &name_len, nullptr, nullptr, nullptr, nullptr) != 0 ||
      name == nullptr) {
    return std::nullopt;
  }
  std::string signal(name, name_len);
  // libssh2 allocated the name, so it is freed through the same session, after the copy.
  libssh2_free(session.raw(), name);
  return signal;
}

}  // namespace orvane::ssh
