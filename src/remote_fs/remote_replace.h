#pragma once
// The pieces of replacing a remote file only once its new content is
// complete, shared by every remote write (desktop_fs_write_text and
// desktop_fs_upload, and the transfer jobs' uploads): where the new
// content goes and what it must keep, a unique hidden temporary name beside
// it, and the final replace. Blocking SFTP requests on the caller's client.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "remote_fs/sftp_client.h"

namespace orvane::remote_fs {

// The file a write replaces: a symbolic link's target (writing through the
// link would have changed it), whether it exists, and what an existing one
// must keep: its permission bits, owner and group, and its other names.
struct ReplaceDestination {
  std::string path;
  bool exists = false;
  std::optional<uint32_t> permissions;
  // The POSIX type bits of an existing file (0 when the server sent none).
  uint32_t file_type = 0;
  // Owner and group of an existing file, when the server sent them.
  std::optional<uint32_t> uid;
  std::optional<uint32_t> gid;
  // The hard links of an existing file, as the long name of its folder's
  // listing shows them; 1 when that cannot be learned (SFTP version 3 has no
  // link count of its own).
  uint32_t links = 1;
};

// nullopt (as the value) when an existing entry is not a regular file: a
// folder, a FIFO, a device or a socket is never written or replaced. The
// link count of an existing file costs a read of its folder up to its name.
SftpResult<std::optional<ReplaceDestination>> replace_destination(SftpClient& sftp, const std::string& target);

// The link count of an "ls -l" style long name ("-rw-r--r--    2 u g ...");
// nullopt when the name is not of that form.
std::optional<uint32_t> long_name_links(std::string_view longname);

// The longest file name the usual file systems take, in bytes.
inline constexpr size_t kRemoteNameMaxBytes = 255;

// "<folder>/.<name>.<16 hex digits><suffix>" beside `target`; the name is
// cut (whole UTF-8 characters kept) where the whole would be longer than
// kRemoteNameMaxBytes.
std::string hidden_temporary_beside(const std::string& target, const std::string& suffix);

// Why a replace failed; `temporary_kept` when the old file was removed
// already, so that the temporary file is the only copy of the content: it
// stays, and the error's text ends with where it is. Also when the channel
// failed before the removal was answered (the old file may be gone): the
// error is then the channel's.
struct ReplaceFailure {
  SftpError error;
  bool temporary_kept = false;
};

// Puts the complete file `temp` in place of `path`: in one step where the
// server's posix-rename does it; else RENAME, and when the server will not
// rename over an existing file, the old one is removed first (the new content
// is complete by then).
std::expected<void, ReplaceFailure> replace_remote_file(SftpClient& sftp, const std::string& temp,
                                                        const std::string& path, bool exists);

}  // namespace orvane::remote_fs
