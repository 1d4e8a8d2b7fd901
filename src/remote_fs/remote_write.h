#pragma once
// Writes a whole remote file, the one way every remote write goes
// (desktop_fs_write_text, desktop_fs_upload and the transfer jobs' uploads).
//
// Where nothing is lost by it, the content goes to a hidden temporary file
// beside the target (created exclusively, so never through a link and never
// shared with another write) that takes the target's mode, owner and group,
// and only a complete file replaces the target: a failure leaves the old
// content. Where a replace would lose something, the target is written in
// place, emptied at open as a plain overwrite does, and keeps its inode:
// - it has more than one link (a new file would part it from its other names);
// - its owner and group cannot be given to a new file (only root may give a
//   file away; a service would otherwise lose its own file to the writer);
// - its folder takes no new file while the file itself may be written.
// Blocking SFTP requests on the caller's client.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "remote_fs/remote_replace.h"
#include "remote_fs/sftp_client.h"

namespace orvane::remote_fs {

// Writes the content from offset 0 through an open handle; the bytes
// written, or the failure's whole text as the caller words it.
using ContentWriter = std::function<std::expected<uint64_t, std::string>(SftpClient& sftp, const std::string& handle)>;

struct RemoteWriteError {
  // kOpen: the target or its temporary file could not be opened (the
  // server's error); kContent: the writer's own text; kFlush, kClose,
  // kReplace: the server's error of that step.
  enum class Step { kOpen, kContent, kFlush, kClose, kReplace };
  Step step;
  SftpError cause;
  // A temporary file that may still exist because the connection failed
  // before it could be removed (or before its creation was answered): the
  // caller may remove it on another connection. Never one that holds the
  // only copy of the content.
  std::optional<std::string> temporary_left;
};

// Writes `dest` (from replace_destination) with `write`; a temporary file is
// named with `temp_suffix` and removed again after any failure, unless a
// replace removed the old file first (ReplaceFailure::temporary_kept) or the
// connection failed (RemoteWriteError::temporary_left).
std::expected<uint64_t, RemoteWriteError> write_remote_file(SftpClient& sftp, const ReplaceDestination& dest,
                                                            const std::string& temp_suffix,
                                                            const ContentWriter& write);

}  // namespace orvane::remote_fs
