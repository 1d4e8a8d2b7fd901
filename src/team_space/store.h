#pragma once
// The team space on disk: its folders under the app data directory, the
// rules for kinds, item ids, versions and trash ids, and the file helpers
// every team-space command uses (folder creation, modification time, the
// atomic write, the path guard and the non-replacing move).
//
// Layout below app_data_dir()/team-space:
//   skills/<id>/SKILL.md                 a local skill
//   tools/<id>.json                      a local tool
//   trash/skills/<trash id>              a deleted skill's folder
//   trash/tools/<trash id>.json          a deleted tool's file
//   installed-from-team/<team>/<kind>/<id>@<version>/   an installed item
//   installed-from-team/<team>/<kind>/.tmp-install-<id>-<version>/   its staging
//
// Nothing here keeps state or takes locks; every function may be called from
// any thread. Errors are the user-facing texts of team_space/texts.h.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane::team_space {

namespace fs = std::filesystem;
template <class T>
using Result = std::expected<T, std::string>;

fs::path team_space_root();
fs::path team_space_skills_dir();
fs::path team_space_tools_dir();
fs::path team_space_trash_dir();
fs::path installed_from_team_dir();

// Creates skills, tools, trash and installed-from-team (and so the root), in
// that order. Fails with "mkdir <path>: <os text>".
Result<void> team_space_dirs();

enum class Kind { kSkill, kTool };
// Exactly "skill" or "tool".
Result<Kind> validate_kind(std::string_view kind);
const char* kind_name(Kind kind);
// 1-64 bytes of a-z 0-9 _ -, first and last a-z or 0-9.
Result<void> validate_item_id(std::string_view id);
// 1-32 bytes of 0-9 A-Z a-z + - . _
Result<void> validate_version(std::string_view version);
// A trash id as the delete makes it: "<%Y%m%dT%H%M%SZ>-<item id>", for a
// tool optionally followed by ".json". Anything else (a second name level,
// "..", an absolute path) fails with "回收站 id 格式不识别".
Result<void> validate_trash_id(std::string_view trash_id, Kind kind);
// The team folder's name: the id in decimal.
std::string team_folder_name(int64_t team_id);
// A tool file's name without every trailing ".json" ("a.json.json" is "a").
inline std::string_view strip_json_suffixes(std::string_view name) {
  while (name.ends_with(".json")) name.remove_suffix(5);
  return name;
}

// Seconds since the epoch with the sub-second part, following links; 0 when
// the metadata cannot be read or the time lies before the epoch.
double file_mtime_secs(const fs::path& path);
// Shortest decimal text that reads back as `value`, without exponent and
// without a fraction when whole.
std::string plain_number_text(double value);

// The operating system's text for an error, as every team-space text shows it.
std::string os_text(const std::error_code& ec);

// Writes `bytes` to `target` so that a reader sees the old or the new content
// (util/atomic_file.h), creating the parent folder first. Texts: "missing
// parent dir", "mkdir …", "create …", "write …", "flush …", "rename … -> …".
Result<void> write_file_atomic(const fs::path& target, std::string_view bytes);

// Refuses `target` unless it lies inside `root`. Both are resolved through
// their longest existing prefix (links followed), so an existing folder that
// is a symbolic link to elsewhere cannot carry a path out of the root; a
// dangling link counts as outside. Also refuses any ".." component of the
// target as given. Texts: "路径越界: <resolved target>", "路径含 ..".
Result<void> ensure_inside_team_space(const fs::path& root, const fs::path& target);

// True when anything (a dangling link too) exists at `path`.
bool exists_no_follow(const fs::path& path);
// Renames `from` to `to`, failing with EEXIST instead of replacing anything
// (util/rename_no_replace.h).
std::expected<void, std::error_code> move_no_replace(const fs::path& from, const fs::path& to);
// Removes a file or folder tree, ignoring failures.
void remove_tree_quietly(const fs::path& path);

}  // namespace orvane::team_space
