#pragma once
// The pieces of replacing a remote file only once its new content is
// complete, shared by every remote write (desktop_fs_write_text and
// desktop_fs_upload, and the transfer jobs' uploads): where the new
// content goes, a unique hidden temporary name beside it, and the final
// replace. Blocking SFTP requests on the caller's client.
#include <cstdint>
#include <optional>
#include <string>

#include "remote_fs/sftp_client.h"

namespace orvane::remote_fs {

// The file a write replaces: a symbolic link's target (writing through the
// link would have changed it), whether it exists, and the permission bits it
// keeps (none for a new file).
struct ReplaceDestination {
  std::string path;
  bool exists = false;
  std::optional<uint32_t> permissions;
  // The POSIX type bits of an existing file (0 when the server sent none).
  uint32_t file_type = 0;
};

// nullopt (as the value) when an existing entry is not a regular file: a
// folder, a FIFO, a device or a socket is never written or replaced.
SftpResult<std::optional<ReplaceDestination>> replace_destination(SftpClient& sftp, const std::string& target);

// "<folder>/.<name>.<16 hex digits><suffix>" beside `target`.
std::string hidden_temporary_beside(const std::string& target, const std::string& suffix);

// Puts the complete file `temp` in place of `path`: in one step where the
// server offers posix-rename; else RENAME, and when the server will not
// rename over an existing file, the old one is removed first (the new content
// is complete by then).
SftpResult<void> replace_remote_file(SftpClient& sftp, const std::string& temp, const std::string& path, bool exists);

}  // namespace orvane::remote_fs
