#pragma once
// The user's folders as the XDG conventions name them: the home folder, the
// base directories ($XDG_CONFIG_HOME and friends) and the user directories
// of xdg-user-dirs ($XDG_CONFIG_HOME/user-dirs.dirs: Downloads, Documents...).
// Every call reads the environment and the file afresh; safe from any thread.
#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane {

// $HOME when it is set to an absolute path.
std::optional<std::filesystem::path> home_dir();

// The base directory named by the environment variable `variable` when it
// holds an absolute path (the rules ignore relative ones), else HOME joined
// with `home_relative`; nullopt when neither is known.
// Example: xdg_base_dir("XDG_CONFIG_HOME", ".config").
std::optional<std::filesystem::path> xdg_base_dir(const char* variable, std::string_view home_relative);

// The user directory XDG_<name>_DIR (name as "DOWNLOAD") from user-dirs.dirs
// in the config base directory. A value is "$HOME/..." or an absolute path in
// double quotes, with backslash escapes; anything else, a missing file or a
// missing line gives nullopt.
std::optional<std::filesystem::path> xdg_user_dir(std::string_view name);

// Reads one user directory from the text of a user-dirs.dirs file; `home` is
// what "$HOME" stands for. The last line that names the directory wins, as in
// the shell that the file is written for.
std::optional<std::filesystem::path> parse_user_dirs(std::string_view text, std::string_view name,
                                                     const std::filesystem::path& home);

}  // namespace orvane
