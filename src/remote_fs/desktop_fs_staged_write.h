#pragma once
// Writes a whole remote file for desktop_fs_write_text and desktop_fs_upload
// through write_remote_file (remote_write.h): staged in a hidden temporary
// file beside the target where replacing the target loses nothing, in place
// where it would (more than one link, an owner and group that cannot be
// given, a folder that takes no new file).
#include <cstdint>
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "remote_fs/sftp_client.h"
#include "remote_fs/sftp_session.h"

namespace orvane::remote_fs {

// The texts of the three write steps; the cause follows each directly.
struct StagedWriteTexts {
  const char* write_failed;
  const char* flush_failed;
  const char* close_failed;
};

// The next piece of the content: a view of bytes (empty at the end) or the
// text of a failed read, which fails the write like a failed WRITE does.
using ContentSource = std::function<std::expected<std::string_view, std::string>()>;

// Writes the content to `target`:
// - a target that is a symbolic link is resolved (REALPATH) and the file it
//   names is written, as writing through the link would have changed it;
// - an existing FIFO, device or socket is refused (only regular files are
//   written); an existing file keeps its mode, owner, group and links;
// - a temporary file is ".<name>.<random>.tmp" in the target's folder and is
//   removed again after any failure, so a failure of a staged write leaves
//   the target as it was;
// - `session` is the call's session, opened for `cfg` with `stop`; where its
//   SFTP client can no longer remove the temporary file (a time-out, a failed
//   channel, a failed link, or a stop: the program shutting down shuts the
//   connection), the write removes it wherever the server can still be
//   reached (remove_left_temporary, within SftpSessionOptions::cleanup_bound)
//   when it had got as far as asking for one. Only that file is removed, and
//   the session may be shut down by then: the call ends with the failure.
// Returns the number of bytes written. Errors: SFTP failures as
// desktop_fs_error_text, the step texts followed by the target and the
// cause (a refused WRITE as texts::kWriteRefusedAt); a temporary file that
// stays is named after it (texts::kTemporaryLeftAt).
std::expected<uint64_t, DesktopError> write_remote_file_staged(SftpSessionContext& session, const std::string& target,
                                                                const ContentSource& source,
                                                                const StagedWriteTexts& texts,
                                                                const RemoteConfig& cfg, std::stop_token stop);

}  // namespace orvane::remote_fs
