#pragma once
// desktop_fs_mkdir, desktop_fs_rename and desktop_fs_delete: one SFTP request
// each on a session of the call's own, after the call's desktop.log line.
// Blocking; run as tasks of the task pool.
#include <expected>
#include <stop_token>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "remote_fs/desktop_fs_records.h"

namespace orvane::remote_fs {

// Creates folder `name` inside `req.path`; the server picks its permissions.
std::expected<void, DesktopError> desktop_fs_mkdir(const DesktopFsRequest& req, std::string_view name,
                                                   std::stop_token stop = {});

// Renames `fromPath` to `toPath`. An existing entry at `toPath` (a link
// included) is never replaced: the call is refused before the RENAME, and the
// RENAME of protocol version 3 itself does not replace on OpenSSH servers.
std::expected<void, DesktopError> desktop_fs_rename(const DesktopFsMoveRequest& req, std::stop_token stop = {});

// Removes a file, or with `is_dir` an empty folder; nothing is recursive.
// The root, the current folder and the remote home are refused in every
// spelling: by the text before any connection, by the expanded text, and by
// the server's canonical form of the entry's folder.
std::expected<void, DesktopError> desktop_fs_delete(const DesktopFsRequest& req, bool is_dir, std::stop_token stop = {});

// The refusal of a delete path that names the root, the current folder ("",
// ".", "/", "//", "/./") or the home ("~", "~/", "~/.") by its text alone.
std::optional<DesktopError> delete_refusal_by_text(std::string_view path);

// The refusal of an expanded path, or of a canonical one, that equals the
// root, the current folder or `home` (all compared after
// fold_remote_path).
std::optional<DesktopError> delete_refusal_resolved(std::string_view path, std::string_view home);

}  // namespace orvane::remote_fs
