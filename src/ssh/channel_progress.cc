/*
 * Samples a channel's libssh2 counters and compares each sample with the one before it to detect
 * server activity. The constructor takes the baseline, and look() replaces it whether or not
 * anything moved.
 */
#include "ssh/channel_progress.h"

namespace orvane::ssh {

ChannelProgress::ChannelProgress(LIBSSH2_CHANNEL* channel) : channel_(channel), seen_(signs_of(channel)) {}

ChannelProgress::Signs ChannelProgress::signs_of(LIBSSH2_CHANNEL* channel) {
  Signs s;
  s.send_window = libssh2_channel_window_write_ex(channel, nullptr);
  unsigned long unread = 0;
  const unsigned long receive_window = libssh2_channel_window_read_ex(channel, &unread, nullptr);
  // A window of 2000 with 500 unread gives 1500; 100 more bytes arriving make it 1400.
  s.unused_receive_window = static_cast<int64_t>(receive_window) - static_cast<int64_t>(unread);
  s.eof = libssh2_channel_eof(channel) == 1;
  s.exit_status = libssh2_channel_get_exit_status(channel);
  return s;
}

bool ChannelProgress::look() {
  const Signs now = signs_of(channel_);
  const bool moved = now.send_window > seen_.send_window ||
                     now.unused_receive_window < seen_.unused_receive_window || (now.eof && !seen_.eof) ||
                     now.exit_status != seen_.exit_status;
  seen_ = now;
  return moved;
}

}  // namespace orvane::ssh
