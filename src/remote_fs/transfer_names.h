#pragma once
// The naming rules of the transfer jobs: which local name a downloaded file
// gets, which remote name an uploaded file gets, the parent of a remote path
// (for cache invalidation), and the paths a delete refuses outright. Pure
// functions of their texts; safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace orvane::remote_fs {

// The last component of a remote path, trailing "/" ignored; "download" when
// there is none ("/srv/logs/" → "logs", "~" → "~", "/" → "download").
std::string download_local_name(std::string_view remote_path);

// True when `name` can only ever name an entry directly inside the local
// folder: not empty, not "." or "..", and free of "/" and NUL (the only path
// separator and the only forbidden byte of this system's file names). The
// same rule keeps a remote listing to the names its folder can hold.
bool is_plain_local_name(std::string_view name);

// The final component of a local path (trailing "/" and "." components
// ignored); "upload" when it has none (it ends in "..", or is only "/").
std::string upload_remote_name(std::string_view local_path);

// The upload folder: `remote_dir` without its trailing "/" ("/" gives "").
std::string upload_folder_text(std::string_view remote_dir);

// The parent of a remote path for cache invalidation: trailing "/" removed,
// then the text before the last "/" ("/" when that is the first character);
// none when no "/" remains ("/srv/a/b" → "/srv/a", "/srv" → "/", "~/x" → "~",
// "x", "/" and "" → none).
std::optional<std::string> remote_parent_dir(std::string_view path);

// A remote path with "//" and "." components folded and ".." applied
// lexically; the leading "/" or "~/" (or neither, for a relative path) is
// kept, and the root of each form is "/", "~" or "." ("/srv/.." → "/",
// "~//" → "~", "a/.." → ".").
std::string lexical_remote_path(std::string_view path);

// True for paths a delete refuses before it connects: the empty path, and
// every path that lexically names the root, the home ("~", "~/", "~/a/..")
// or the server's starting folder (".", which OpenSSH starts in the home).
bool delete_path_refused(std::string_view path);

// True when the resolved path `resolved` names "/" or `home` once both are
// normalised; a relative path counts as inside the home (where OpenSSH
// starts).
bool is_root_or_home(std::string_view resolved, std::string_view home);

}  // namespace orvane::remote_fs
