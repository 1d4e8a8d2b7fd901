#pragma once
// Whether the server has done anything on one libssh2 channel since the last
// look: adjusted the window we send into, sent data, ended its output, or
// reported an exit status. These are the server's own doing, unlike an
// acknowledgement of our bytes, which may come from a relay that takes them
// at once and carries them on for minutes (a bastion's forward, a TCP proxy,
// a middlebox), or from the kernel of a host whose server hangs.
//
// Read from libssh2's public counters, which move only when libssh2 takes the
// server's packets in (any call on the session that reads). Our own calls
// move them the other way only (a write shrinks the send window, a read or
// our window adjustment leaves the server's unused window as it was), so a
// look sees the server's doing unless our own calls between two looks undid
// it, which only makes it miss, never invent, progress.
//
// Owned by the thread that owns the session.
#include <libssh2.h>

#include <cstdint>

namespace orvane::ssh {

class ChannelProgress {
 public:
  // Takes the first look at `channel` (which must outlive this).
  explicit ChannelProgress(LIBSSH2_CHANNEL* channel);

  // True when the server has done something on the channel since the last
  // look (or the first).
  bool look();

 private:
  struct Signs {
    // What we may still send: grows only by the server's window adjustments.
    unsigned long send_window = 0;
    // What the server may still send us, less what it has sent that waits
    // to be read: shrinks only by the server's data.
    int64_t unused_receive_window = 0;
    bool eof = false;
    int exit_status = 0;
  };
  static Signs signs_of(LIBSSH2_CHANNEL* channel);

  LIBSSH2_CHANNEL* channel_;
  Signs seen_;
};

}  // namespace orvane::ssh
