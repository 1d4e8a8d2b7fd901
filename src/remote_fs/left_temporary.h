#pragma once
// Removing the hidden temporary file that a failed or stopped remote write
// left beside its target (RemoteWriteError::temporary_left): the write could
// not remove it on its own SFTP client, because that client had timed out,
// its channel had failed, or the connection had ended or been shut by a stop.
//
// Wherever the server can still be reached the file goes: on the session's
// own connection while that lives, else on a connection of its own. Where it
// cannot be reached within the bound (a frozen or dead link), the file stays.
#include <string>

#include "core/remote_config.h"
#include "remote_fs/sftp_session.h"

namespace orvane::remote_fs {

// Removes the remote file `path` that a write on `session` (opened for `cfg`
// with `options`) left behind:
// - after a stop (`stopped`: a cancel or the program's shutdown has shut the
//   session's connection), on a connection of its own
//   (remove_on_fresh_session);
// - while the session's connection lives, on the session's SFTP client when
//   it still takes requests, else on a new SFTP channel of the connection
//   (a client that timed out or whose channel failed takes none), and at
//   the same time on a connection of its own, so that a connection that is
//   stuck (its server process hangs) does not use up the bound; the first
//   route the server answers ends the other;
// - once the connection has ended (a cut link, the watchdog), on a
//   connection of its own.
// All within options.cleanup_bound, not counting the time in which bytes of
// ours that the session's socket or libssh still held at the start (the failed
// write's, behind a slow uplink) cross the link ahead of the removal, while
// the server's host goes on taking them in: a link that takes nothing (a
// frozen one) ends the attempt on the session's connection within the bound.
// A request on the session's connection that is still waiting when the bound
// is due ends by the connection being shut down: the session is of no use
// afterwards, so the caller calls this only when its operation is over. Only
// `path` is removed. True when the file is gone (the server removed it or
// knows no such file); false when it may still be there, for the caller's
// error to name. Blocks the calling thread (the session's one user).
bool remove_left_temporary(SftpSessionContext& session, const RemoteConfig& cfg, const std::string& path,
                           bool stopped, const SftpSessionOptions& options = {});

}  // namespace orvane::remote_fs
