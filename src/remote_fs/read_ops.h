#pragma once
// The backend operations behind the remote_fs read commands: stat, directory
// listing and head read, plus the path rule and the entry builder they share.
// Each operation opens its own session (open_sftp_session), runs its requests
// raced against its cancel token, closes the session and yields a value or a
// RemoteFsError. They block the calling thread (a job thread of the
// scheduler) and share nothing, so any number may run at once.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/remote_config.h"
#include "remote_fs/cancel.h"
#include "remote_fs/records.h"
#include "remote_fs/sftp_client.h"
#include "remote_fs/sftp_session.h"

namespace orvane::remote_fs {

// "~" → home; "~/rest" → home + "/" + rest (one slash); anything else unchanged.
std::string resolve_remote_path(std::string_view path, std::string_view home);

// The name a stat gives a resolved path: its last component that is not
// empty or "."; the whole path when that is ".." or there is none.
std::string stat_entry_name(std::string_view resolved_path);

// The child path of `name` in the resolved directory `dir`.
std::string join_remote_child(std::string_view dir, std::string_view name);

// An entry from SFTP attributes; a symbolic link's target is read with
// READLINK (a failure leaves it null). Never fails.
RemoteFsEntry remote_fs_entry_from_attrs(SftpClient& sftp, std::string name, std::string_view full_path,
                                         const sftp::Attrs& attrs);

// The largest head a read returns (4 MiB).
inline constexpr uint32_t kMaxHeadBytes = 4u << 20;

std::expected<RemoteFsEntry, RemoteFsError> sftp_stat(RemoteConfig cfg, std::string path, CancelToken token,
                                                      SftpSessionOptions options = {});
// The directory's entries ("." and ".." left out), READDIR batches in reverse
// order of arrival, names within a batch in the server's order; the targets
// of all symbolic links are read pipelined, each batch's while the next
// READDIR is in flight.
std::expected<std::vector<RemoteFsEntry>, RemoteFsError> sftp_list_dir(RemoteConfig cfg, std::string path,
                                                                      CancelToken token,
                                                                      SftpSessionOptions options = {});
// Only regular files are read: anything else (a FIFO, a device, a
// directory) is refused before it is opened.
std::expected<RemoteFsHead, RemoteFsError> sftp_read_head(RemoteConfig cfg, std::string path, uint32_t max_bytes,
                                                          CancelToken token, SftpSessionOptions options = {});

// For every backend operation: the opener's failure as Transfer, the failure
// of an SFTP request on `path` as classify_remote_error_at.
RemoteFsError session_failure(const DesktopError& e);
RemoteFsError request_failure(std::string_view path, const SftpError& e);

}  // namespace orvane::remote_fs
