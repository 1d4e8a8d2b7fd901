#include "remote_fs/left_temporary.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "ssh/ack_progress.h"
#include "ssh/async_texts.h"
#include "ssh/tcp_state.h"
#include "util/deadline_timer.h"
#include "util/stop_signals.h"

namespace orvane::remote_fs {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often the bound looks at the socket while bytes of ours that the
// removal waits behind are still crossing the link.
constexpr milliseconds kLookWhileOurBytesWait{500};

milliseconds left_until(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

// What a removal's reply says: the file is gone (removed, or the server
// knows no such file); the server refused it (the file stays, and asking
// again elsewhere would change nothing); or no reply came.
enum class Removal { kGone, kRefused, kNoAnswer };

Removal removal_of(const SftpResult<void>& r) {
  if (r) return Removal::kGone;
  if (!r.error().status) return Removal::kNoAnswer;
  return *r.error().status == sftp::kFxNoSuchFile ? Removal::kGone : Removal::kRefused;
}

// The bound of the removal on the session's connection. Whatever the removal
// sends there waits behind the bytes of ours that the socket held when it
// began (the failed write's, still crossing a slow uplink), and the time
// those take to cross is the link's, not the server's: while the server's
// host goes on taking them in, the bound counts from the latest moment it
// took some (ssh/ack_progress.h). Once they are across, or while the link
// takes nothing (frozen), the bound runs on as it stands. Shared by the
// caller and its timer's thread.
class ConnectionBound {
 public:
  ConnectionBound(const ssh::AsyncSshConnection& conn, milliseconds bound)
      : conn_(conn), fd_(conn.socket_fd()), bound_(bound), acks_(Clock::now()), since_(Clock::now()) {
    if (const auto sent = ssh::socket_send_state(fd_)) ahead_ = sent->written();
  }

  // The deadline as it now stands, and when to look again.
  DeadlineTimer::Look look() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    bool our_bytes_wait = false;
    if (const auto sent = ssh::socket_send_state(fd_)) {
      // Bytes libssh still held at the start go to the socket as it takes
      // them, still ahead of the removal: while libssh holds any, all the
      // socket has taken so far is ours from before.
      if (conn_.holds_output()) ahead_ = std::max(ahead_, sent->written());
      if (const auto took = acks_.look(now, *sent, ahead_)) since_ = std::max(since_, *took);
      our_bytes_wait = sent->acked < ahead_;
    }
    std::optional<Clock::time_point> again;
    if (our_bytes_wait) again = now + kLookWhileOurBytesWait;
    return {since_ + bound_, again};
  }

 private:
  const ssh::AsyncSshConnection& conn_;
  const int fd_;
  const milliseconds bound_;
  std::mutex mu_;
  ssh::AckProgress acks_;
  // Where in the stream the bytes queued before the removal end, in the
  // socket or still in libssh (0: the kernel cannot tell, none count).
  uint64_t ahead_ = 0;
  Clock::time_point since_;
};

// The removal on the session's own connection, within `bound`.
Removal remove_on_connection(SftpSessionContext& session, const std::string& path, ConnectionBound& bound,
                             const SftpSessionOptions& options) {
  // Channel opens and replies wait for the server for as long as the
  // connection lives; shutting it down is what ends them in time.
  std::weak_ptr<ssh::AsyncSshConnection> weak = session.conn;
  DeadlineTimer due([&bound] { return bound.look(); },
                    [weak] {
                      if (auto conn = weak.lock()) conn->shut_down(ssh::async_texts::kCancelled);
                    });
  if (session.sftp && !session.sftp->broken()) {
    if (const Removal r = removal_of(session.sftp->remove(path)); r != Removal::kNoAnswer) return r;
  }
  if (session.conn->ended()) return Removal::kNoAnswer;
  // The session's client timed out or its channel failed: its stream can no
  // longer be trusted, but a new channel beside it starts afresh. Its
  // replies wait the bound's silence at most (its time-out, too, leaves our
  // bytes' crossing out); the whole waits as long as the bound above.
  const milliseconds wait = std::min(options.response_timeout, options.cleanup_bound);
  auto fresh = SftpClient::open(session.conn, wait);
  if (!fresh) return Removal::kNoAnswer;
  (*fresh)->set_response_timeout(wait);
  const Removal done = removal_of((*fresh)->remove(path));
  (*fresh)->close_session();
  return done;
}

}  // namespace

bool remove_left_temporary(SftpSessionContext& session, const RemoteConfig& cfg, const std::string& path,
                           bool stopped, const SftpSessionOptions& options) {
  // A stop shut the connection, or the link failed under it: a cut link may
  // take a new connection at once; a frozen one lets the login run out of
  // the bound.
  if (stopped || !session.conn || session.conn->ended()) return remove_on_fresh_session(cfg, path, options);

  // The connection lives, but what failed the write may hold all of it (a
  // server process that hangs, a stuck link): its new channel would then
  // wait out the whole bound. A connection of its own tries at the same
  // time, with the same bound; whichever route the server answers first
  // ends the other. One that removes the file shuts the session's
  // connection, which the caller no longer needs.
  std::stop_source fresh_stop;
  std::atomic<bool> fresh_removed = false;
  std::weak_ptr<ssh::AsyncSshConnection> weak = session.conn;
  std::jthread fresh = with_stop_signals_blocked([&] {
    return std::jthread([&cfg, &path, &options, &fresh_stop, &fresh_removed, weak] {
      if (!remove_on_fresh_session(cfg, path, options, fresh_stop.get_token())) return;
      fresh_removed = true;
      if (auto conn = weak.lock()) conn->shut_down(ssh::async_texts::kCancelled);
    });
  });
  ConnectionBound bound(*session.conn, options.cleanup_bound);
  const Removal on_connection = remove_on_connection(session, path, bound, options);
  if (on_connection != Removal::kNoAnswer) fresh_stop.request_stop();
  fresh.join();
  if (on_connection == Removal::kGone || fresh_removed) return true;
  if (on_connection == Removal::kRefused) return false;
  // Both failed. The connection's bound may still run (a slow uplink took
  // our queued bytes meanwhile, past the new connection's own bound, or the
  // link was cut after the new connection gave up): one more new connection
  // gets the time left.
  const milliseconds left = left_until(bound.look().due);
  if (left <= milliseconds(0)) return false;
  SftpSessionOptions rest = options;
  rest.cleanup_bound = left;
  return remove_on_fresh_session(cfg, path, rest);
}

}  // namespace orvane::remote_fs
