/*
 * Builds the desktop entry for the program's link scheme, keeps the file on disk current and
 * starts the tool that makes it the default handler. The text is compared with the file first, so
 * an unchanged entry is not rewritten. The tool is started only after a write or when the
 * association is not found.
 */
#include "platform/desktop_entry.h"

#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/desktop_log.h"
#include "platform/platform_texts.h"
#include "util/atomic_file.h"
#include "util/xdg_dirs.h"

namespace orvane::platform {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// A file that cannot be opened reads as empty text, which callers treat as an outdated entry or a
// missing association.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts `xdg-mime default ENTRY MIME` without a shell. A missing tool is
// not an error: the entry alone is enough on desktops that read MimeType keys.
std::optional<pid_t> set_default_handler() {
  // argv needs writable char pointers, so the words live in local strings that outlast the spawn
  // call.
  std::string tool = "xdg-mime", verb = "default", entry = kDesktopEntryName, mime = kSchemeMimeType;
  char* argv[] = {tool.data(), verb.data(), entry.data(), mime.data(), nullptr};
  pid_t pid = 0;
  // The call does not wait for the tool; the returned pid is a child that still has to be reaped.
  if (posix_spawnp(&pid, "xdg-mime", nullptr, nullptr, argv, environ) != 0) return std::nullopt;
  return pid;
}

}  // namespace

std::expected<std::string, std::string> desktop_exec_argument(std::string_view path) {
  // A line break would end the key and start a line of its own; the other
  // control characters are not allowed in a string value at all.
  const bool has_control = std::ranges::any_of(path, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (has_control) return std::unexpected(std::string(texts::kExecPathUnsupported));
  std::string quoted;
  if (path.find_first_of(kReserved) == std::string_view::npos) {
    quoted = path;
  } else {
    // Inside double quotes these four characters keep a special meaning, so each gets a backslash;
    // spaces and the other reserved characters need only the quotes.
    quoted = "\"";
    for (char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // This pass must come second, because a reader undoes the string value's escaping before the
  // argument's quoting. For /a$b the first pass gives "/a\$b" and this one "/a\\$b"; a single
  // backslash in the path ends up as four.
  std::string out;
  for (char c : quoted) {
    if (c == '\\' || c == '%') out += c;
    out += c;
  }
  return out;
}

std::expected<std::string, std::string> desktop_entry_text(std::string_view exe) {
  auto exec = desktop_exec_argument(exe);
  if (!exec) return std::unexpected(exec.error());
  std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Orvane Dev\n"
      "Exec=";
  text += *exec;
  text +=
      " %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=";
  text += kSchemeMimeType;
  text += ";\n";
  return text;
}

std::expected<bool, std::string> write_desktop_entry(const fs::path& exe) {
  const auto data_home = xdg_base_dir("XDG_DATA_HOME", ".local/share");
  if (!data_home) return std::unexpected(std::string(texts::kNoDataHome));
  const fs::path entry = *data_home / "applications" / kDesktopEntryName;
  const auto text = desktop_entry_text(exe.string());
  if (!text) return std::unexpected(text.error());
  if (read_file(entry) == *text) return false;
  std::error_code ec;
  // The error code is not examined here: if the directory is still missing, the write below fails
  // and reports it.
  fs::create_directories(entry.parent_path(), ec);
  if (auto written = write_file_atomic(entry, *text); !written) return std::unexpected(written.error().message());
  return true;
}

bool scheme_handler_unset() {
  const auto config_home = xdg_base_dir("XDG_CONFIG_HOME", ".config");
  if (!config_home) return true;
  // The match needs the entry directly after the equals sign, so a line that lists another program
  // first counts as unset.
  const std::string association = std::string(kSchemeMimeType) + "=" + kDesktopEntryName;
  return read_file(*config_home / "mimeapps.list").find(association) == std::string::npos;
}

std::optional<pid_t> register_deep_link_handler(const fs::path& exe) {
  const auto changed = write_desktop_entry(exe);
  if (!changed) {
    desktop_log(texts::kLogDeepLinkEntryFailed + changed.error() + ": " + exe.string());
    return std::nullopt;
  }
  if (*changed || scheme_handler_unset()) return set_default_handler();
  return std::nullopt;
}

}  // namespace orvane::platform
