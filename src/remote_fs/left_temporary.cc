#include "remote_fs/left_temporary.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "ssh/async_texts.h"
#include "util/deadline_timer.h"

namespace orvane::remote_fs {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

milliseconds left_until(Clock::time_point deadline) {
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

// A reply came, success or the server's refusal (the file may be gone
// already): asking again elsewhere would change nothing.
bool answered(const SftpResult<void>& r) { return r || r.error().status.has_value(); }

// The removal on the session's own connection, bounded by the deadline;
// true when the server answered it.
bool remove_on_connection(SftpSessionContext& session, const std::string& path, Clock::time_point deadline,
                          const SftpSessionOptions& options) {
  // Channel opens and replies wait for the server for as long as the
  // connection lives; shutting it down is what ends them in time.
  std::weak_ptr<ssh::AsyncSshConnection> weak = session.conn;
  DeadlineTimer due(deadline, [weak] {
    if (auto conn = weak.lock()) conn->shut_down(ssh::async_texts::kCancelled);
  });
  if (session.sftp && !session.sftp->broken() && answered(session.sftp->remove(path))) return true;
  if (session.conn->ended()) return false;
  // The session's client timed out or its channel failed: its stream can no
  // longer be trusted, but a new channel beside it starts afresh.
  const milliseconds wait = std::min(options.response_timeout, left_until(deadline));
  auto fresh = SftpClient::open(session.conn, wait);
  if (!fresh) return false;
  (*fresh)->set_response_timeout(std::min(options.response_timeout, left_until(deadline)));
  const bool done = answered((*fresh)->remove(path));
  (*fresh)->close_session();
  return done;
}

}  // namespace

void remove_left_temporary(SftpSessionContext& session, const RemoteConfig& cfg, const std::string& path,
                           bool stopped, const SftpSessionOptions& options) {
  const auto deadline = Clock::now() + options.cleanup_bound;
  if (!stopped && session.conn && !session.conn->ended()) {
    if (remove_on_connection(session, path, deadline, options)) return;
  }
  // A stop shut the connection, or the link failed under it. A cut link may
  // take a new connection at once; a frozen one lets the login run out of
  // the bound.
  const milliseconds left = left_until(deadline);
  if (left <= milliseconds(0)) return;
  SftpSessionOptions rest = options;
  rest.cleanup_bound = left;
  remove_on_fresh_session(cfg, path, rest);
}

}  // namespace orvane::remote_fs
