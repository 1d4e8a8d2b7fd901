#pragma once
// The remote path rules of the desktop_fs commands. Remote paths are texts:
// nothing here touches the network, and only "~" and "~/..." are expanded
// (against the remote home the session yields). Pure functions, any thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"

namespace orvane::remote_fs {

// The text trimmed of Unicode white space; "." when nothing is left. A text
// holding U+0000 is refused ("路径不能包含空字节").
std::expected<std::string, DesktopError> check_remote_path(std::string_view path);

// check_remote_path, then "~" and "~/rest" (every leading "~/" repeated)
// against `home` trimmed: "~" gives the home without its trailing slashes
// ("/" for a home of only slashes), "~/rest" the home, "/" and rest. A blank
// home refuses a tilde path. Every other path is returned as checked.
std::expected<std::string, DesktopError> expand_home_path(std::string_view path, std::string_view home);

// The path of entry `name` (trimmed) inside `dir` (checked). The names "",
// ".", "..", and names with "/" or U+0000 are refused ("文件名无效").
std::expected<std::string, DesktopError> join_child_name(std::string_view dir, std::string_view name);

// The parent of a path (trailing slashes ignored): "/home/u" gives "/home",
// "/home" gives "/"; "/", "" and a relative name without "/" have none.
std::optional<std::string> path_parent(std::string_view path);

// The last component (trailing slashes ignored); "/" gives "".
std::string path_file_name(std::string_view path);

// "directory", "file", "symlink" or "other" for an SFTP permissions attribute
// (absent: "other").
std::string_view desktop_fs_kind_name(std::optional<uint32_t> permissions);

// The path with repeated slashes folded, "." components and trailing slashes
// dropped ("/a//./b/" gives "/a/b", "//" gives "/", "./" gives "."). ".."
// components are kept: they are resolved only by the server.
std::string fold_remote_path(std::string_view path);

}  // namespace orvane::remote_fs
