/*
 * Finds the user's folders from environment variables and the user-dirs.dirs file. xdg_user_dir
 * first gets the home folder and the config directory, then reads the file and passes its text to
 * parse_user_dirs, which hands the lines that are not "#" comments to parse_line. nullopt means
 * "not known" throughout, and no step checks that a returned folder exists.
 */
#include "util/xdg_dirs.h"

#include <cstdlib>
#include <string>

#include "util/file_read.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of one line "XDG_<name>_DIR=\"...\"", or nullopt when the line
// is about something else or is not in the form the file uses.
std::optional<fs::path> parse_line(std::string_view line, std::string_view key, const fs::path& home) {
  line = trim_blanks(line);
  if (line.substr(0, key.size()) != key) return std::nullopt;
  line = trim_blanks(line.substr(key.size()));
  // The "=" must come next, blanks aside, so a longer name that merely begins with the key is
  // refused.
  if (line.empty() || line.front() != '=') return std::nullopt;
  line = trim_blanks(line.substr(1));
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);

  std::string value;
  bool closed = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      // The byte after a backslash is taken as it stands, so an escaped quote does not end the
      // value.
      value += line[++i];
    } else if (line[i] == '"') {
      closed = true;
      break;
    } else {
      value += line[i];
    }
  }
  if (!closed) return std::nullopt;

  fs::path path;
  if (value.starts_with("$HOME")) {
    std::string_view rest = std::string_view(value).substr(5);
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "$HOMEX" is not the home folder
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // The leading slashes of rest had to go first: joining a path that starts with "/" would
    // replace home instead of extending it.
    path = rest.empty() ? home : home / rest;
  } else if (value.starts_with("/")) {
    path = value;
  } else {
    return std::nullopt;
  }
  return path.lexically_normal();
}

}  // namespace

std::optional<fs::path> home_dir() {
  const char* v = std::getenv("HOME");
  // An empty HOME fails this test too, as its first byte is the closing zero.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

std::optional<fs::path> xdg_base_dir(const char* variable, std::string_view home_relative) {
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return fs::path(v);
  if (auto home = home_dir()) return *home / home_relative;
  return std::nullopt;
}

std::optional<fs::path> parse_user_dirs(std::string_view text, std::string_view name, const fs::path& home) {
  const std::string key = "XDG_" + std::string(name) + "_DIR";
  std::optional<fs::path> found;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (!trim_blanks(line).starts_with("#")) {
      // A later line takes over when it parses; one that does not leaves the earlier folder in
      // place.
      if (auto path = parse_line(line, key, home)) found = std::move(path);
    }
    start = end + 1;
  }
  return found;
}

std::optional<fs::path> xdg_user_dir(std::string_view name) {
  const auto home = home_dir();
  const auto config = xdg_base_dir("XDG_CONFIG_HOME", ".config");
  if (!home || !config) return std::nullopt;
  auto text = read_regular_file(*config / "user-dirs.dirs");
  if (!text || !*text) return std::nullopt;
  return parse_user_dirs(**text, name, *home);
}

}  // namespace orvane
