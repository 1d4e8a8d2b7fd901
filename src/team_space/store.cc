/*
 * Derives the team-space folder paths from app_data_dir(), checks kinds, ids, versions and trash
 * ids given as text, and wraps the file system calls so that most failures come back as the texts
 * of texts.h. The id and trash id checks leave names that are a single path component.
 * ensure_inside_team_space covers whole paths: it resolves root and target through links and
 * compares them component by component. The writing helper creates the parent folder itself, so it
 * does not depend on team_space_dirs having run.
 */
#include "team_space/store.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "core/app_data_dir.h"
#include "core/desktop_error.h"
#include "team_space/texts.h"
#include "util/atomic_file.h"
#include "util/rename_no_replace.h"

namespace orvane::team_space {
namespace {

// Plain range tests do not depend on the locale, and a byte of a multi-byte character matches
// neither range.
bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Takes the whole code point: cut down to a char, U+0141 would become 0x41 and pass as "A".
bool is_version_char(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '-' ||
         c == '.' || c == '_';
}

// One code point of valid UTF-8 (texts from JSON always are); a stray byte
// stands for itself.
uint32_t next_code_point(std::string_view s, size_t& i) {
  // The lead byte gives the number of continuation bytes, each adding six bits: C3 A9 gives (0x03
  // << 6) | 0x29 = 0xE9. A sequence cut off by the end of the text is read as a single byte, so
  // nothing past the end is touched. `i` moves by at least one, which lets the caller's loop end.
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  if (i + extra >= s.size()) extra = 0;
  uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += 1 + extra;
  return cp;
}

bool is_printable(uint32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  // Soft hyphen, zero-width, line separator and direction marks would be invisible in an error
  // text or reorder it, so they are shown as escapes.
  if (c == 0xAD || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) {
    return false;
  }
  return c != 0xFEFF && !(c >= 0xFFF9 && c <= 0xFFFB);
}

// The character as a character literal: 'x', '\'', '\n', '\u{1b}'.
std::string char_literal(std::string_view original, uint32_t c) {
  switch (c) {
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\n': return "'\\n'";
    case 0: return "'\\0'";
    default: break;
  }
  if (!is_printable(c)) return fmt::format("'\\u{{{:x}}}'", c);
  return "'" + std::string(original) + "'";
}

std::string mkdir_text(const fs::path& path, const std::error_code& ec) {
  return fmt::format(fmt::runtime(texts::kMkdir), path.string(), os_text(ec));
}

// The path made absolute, its longest existing prefix (by lstat) resolved
// through every link, the rest appended as given ("." parts dropped).
// Nullopt when the existing prefix cannot be resolved (a dangling link).
std::optional<fs::path> resolve_existing_prefix(const fs::path& path) {
  std::error_code ec;
  const fs::path abs = fs::absolute(path, ec);
  if (ec) return std::nullopt;
  // Mostly the whole path exists: resolved in one go, without first looking
  // at each of its prefixes (a command checks several paths per call).
  if (char* whole = ::realpath(abs.c_str(), nullptr)) {
    fs::path resolved(whole);
    std::free(whole);
    return resolved;
  }
  // Splits the path at the first part lstat cannot find. With /d/skills present and
  // /d/skills/new/SKILL.md not, `existing` ends as /d/skills and `rest` as new/SKILL.md. lstat
  // does find a dangling link, which therefore stays in `existing` and makes canonical fail below.
  fs::path existing;
  fs::path rest;
  bool missing = false;
  for (const auto& part : abs) {
    if (missing) {
      if (part != ".") rest /= part;
      continue;
    }
    const fs::path next = existing / part;
    struct stat st{};
    if (::lstat(next.c_str(), &st) != 0) {
      missing = true;
      if (part != ".") rest /= part;
      continue;
    }
    existing = next;
  }
  fs::path resolved = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  // Appending an empty path would add a trailing separator.
  if (!rest.empty()) resolved /= rest;
  return resolved;
}

// Compares whole components, since a plain text prefix would take /d/team-space-old to lie inside
// /d/team-space. A path equal to the prefix passes too.
bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (const auto& part : prefix) {
    if (part.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

fs::path team_space_root() { return app_data_dir() / "team-space"; }
fs::path team_space_skills_dir() { return team_space_root() / "skills"; }
fs::path team_space_tools_dir() { return team_space_root() / "tools"; }
fs::path team_space_trash_dir() { return team_space_root() / "trash"; }
fs::path installed_from_team_dir() { return team_space_root() / "installed-from-team"; }

// Folders that already exist are no error, so this can be repeated. It stops at the first failure
// and leaves the folders made before it.
Result<void> team_space_dirs() {
  for (const fs::path& dir :
       {team_space_skills_dir(), team_space_tools_dir(), team_space_trash_dir(), installed_from_team_dir()}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(mkdir_text(dir, ec));
  }
  return {};
}

Result<Kind> validate_kind(std::string_view kind) {
  if (kind == "skill") return Kind::kSkill;
  if (kind == "tool") return Kind::kTool;
  return std::unexpected(std::string(texts::kBadKind));
}

const char* kind_name(Kind kind) { return kind == Kind::kSkill ? "skill" : "tool"; }

Result<void> validate_item_id(std::string_view id) {
  // The empty check has to come first, because front() and back() need at least one character.
  if (id.empty() || id.size() > 64) return std::unexpected(std::string(texts::kIdLength));
  if (!is_lower_alnum(id.front()) || !is_lower_alnum(id.back())) return std::unexpected(std::string(texts::kIdEnds));
  for (char c : id) {
    if (!is_lower_alnum(c) && c != '_' && c != '-') return std::unexpected(std::string(texts::kIdChars));
  }
  return {};
}

Result<void> validate_version(std::string_view version) {
  if (version.empty() || version.size() > 32) return std::unexpected(std::string(texts::kVersionLength));
  for (size_t i = 0; i < version.size();) {
    const size_t start = i;
    // Reads by code point, not by byte, so that the error shows the whole offending character:
    // start to i spans exactly its bytes. The length limit above counts bytes.
    const uint32_t c = next_code_point(version, i);
    if (!is_version_char(c)) {
      return std::unexpected(texts::kVersionChar + char_literal(version.substr(start, i - start), c));
    }
  }
  return {};
}

Result<void> validate_trash_id(std::string_view trash_id, Kind kind) {
  const auto refuse = [] { return std::unexpected(std::string(texts::kTrashIdForm)); };
  std::string_view stem = trash_id;
  // Only one ".json" is removed, and only for a tool. Any other one stays in the stem, where its
  // dot fails the item id check.
  if (kind == Kind::kTool && stem.ends_with(".json")) stem.remove_suffix(5);
  // "%Y%m%dT%H%M%SZ" is 16 characters: 8 digits, T, 6 digits, Z.
  if (stem.size() < 18 || stem[16] != '-') return refuse();
  for (size_t i = 0; i < 16; ++i) {
    const char c = stem[i];
    const bool ok = i == 8 ? c == 'T' : i == 15 ? c == 'Z' : (c >= '0' && c <= '9');
    if (!ok) return refuse();
  }
  if (!validate_item_id(stem.substr(17))) return refuse();
  return {};
}

std::string team_folder_name(int64_t team_id) { return std::to_string(team_id); }

double file_mtime_secs(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0.0;
  // A double holds present-day times only to about a quarter of a microsecond, so times closer
  // together than that can come out equal.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string plain_number_text(double value) {
  // The largest double takes 309 digits in fixed form, so the buffer has room. 2.0 gives "2" and
  // 1.5 gives "1.5".
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (r.ec != std::errc{}) return fmt::format("{}", value);
  return std::string(buf, r.ptr);
}

std::string os_text(const std::error_code& ec) { return display_desktop_error(DesktopError::io(ec)); }

Result<void> write_file_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  // A bare file name has no parent path and is refused.
  if (parent.empty()) return std::unexpected(std::string(texts::kMissingParent));
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(mkdir_text(parent, ec));
  auto written = write_file_atomic_steps(target, bytes);
  if (written) return {};
  const AtomicWriteFailure& f = written.error();
  const std::string temp = f.temp.string();
  const std::string why = os_text(f.error);
  // The first three steps name only the temporary file. A failed rename leaves the switch for the
  // last return, which names the target as well.
  switch (f.step) {
    case AtomicWriteFailure::Step::kCreate: return std::unexpected(fmt::format(fmt::runtime(texts::kCreate), temp, why));
    case AtomicWriteFailure::Step::kWrite: return std::unexpected(fmt::format(fmt::runtime(texts::kWrite), temp, why));
    case AtomicWriteFailure::Step::kFlush: return std::unexpected(fmt::format(fmt::runtime(texts::kFlush), temp, why));
    case AtomicWriteFailure::Step::kRename: break;
  }
  return std::unexpected(fmt::format(fmt::runtime(texts::kRename), temp, target.string(), why));
}

Result<void> ensure_inside_team_space(const fs::path& root, const fs::path& target) {
  // The root is resolved as well, otherwise an app data folder reached through a link would never
  // match its resolved targets.
  const auto resolved_root = resolve_existing_prefix(root);
  const auto resolved_target = resolve_existing_prefix(target);
  if (!resolved_root || !resolved_target || !starts_with_components(*resolved_target, *resolved_root)) {
    return std::unexpected(texts::kOutside + (resolved_target ? *resolved_target : target).string());
  }
  // Needed besides the comparison: ".." behind a missing folder is appended unresolved, so
  // root/missing/../../x still begins with the root's components. A ".." that would stay inside is
  // refused too.
  for (const auto& part : target) {
    if (part == "..") return std::unexpected(std::string(texts::kParentComponent));
  }
  return {};
}

bool exists_no_follow(const fs::path& path) {
  struct stat st{};
  // lstat looks at the link itself; stat would report a dangling one as absent.
  return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, std::error_code> move_no_replace(const fs::path& from, const fs::path& to) {
  if (const int err = rename_no_replace(from, to); err != 0) {
    // The error number is an errno value, hence the system category, which lets os_text describe
    // it and callers compare it with std::errc.
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  return {};
}

void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  // remove_all deletes a symbolic link itself, not what it points to, and a missing path is no
  // error.
  fs::remove_all(path, ec);
}

}  // namespace orvane::team_space
