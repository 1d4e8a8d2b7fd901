/*
 * Moves local items between their live folder and a trash folder for their kind. The name of a
 * trash entry carries both the deletion time and the item's id, so listing and restoring parse
 * names and read no index. delete_local and restore_trash run in the same order: check the texts,
 * call team_space_dirs, build both paths, check that they stay inside their roots, and move last.
 * No state is kept in memory between calls.
 */
#include "team_space/trash.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "team_space/texts.h"
#include "util/time_format.h"
#include "util/utf8.h"

namespace orvane::team_space {
namespace {

// Holds no "-", so the first dash in a trash name ends the time even when the id has dashes of its
// own. Fixed width with the largest unit first also makes text order equal time order, which
// list_trash sorts by.
constexpr char kTrashTimeFormat[] = "%Y%m%dT%H%M%SZ";
constexpr std::string_view kJson = ".json";

fs::path trash_kind_dir(Kind kind) { return team_space_trash_dir() / (kind == Kind::kSkill ? "skills" : "tools"); }

// Where a local item of `kind` named `id` lives, and the folder it lives in.
struct LocalPlace {
  fs::path root;
  fs::path path;
};
// A skill is a folder named by its id, a tool a single file with ".json" added. The id is joined
// as given, so callers run validate_item_id first and then check path against root.
LocalPlace local_place(Kind kind, std::string_view id) {
  if (kind == Kind::kSkill) return {team_space_skills_dir(), team_space_skills_dir() / id};
  return {team_space_tools_dir(), team_space_tools_dir() / (std::string(id) + std::string(kJson))};
}

// The error_code overloads turn a missing or unreadable path into false instead of an exception.
bool is_kind_of(Kind kind, const fs::path& path) {
  std::error_code ec;
  return kind == Kind::kSkill ? fs::is_directory(path, ec) : fs::is_regular_file(path, ec);
}

}  // namespace

Result<std::string> delete_local(std::string_view kind_text, std::string_view id) {
  auto kind = validate_kind(kind_text);
  if (!kind) return std::unexpected(kind.error());
  if (auto ok = validate_item_id(id); !ok) return std::unexpected(ok.error());
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  const std::string trash_id = format_utc_now(kTrashTimeFormat) + "-" + std::string(id);
  const LocalPlace source = local_place(*kind, id);
  if (auto inside = ensure_inside_team_space(source.root, source.path); !inside) {
    return std::unexpected(inside.error());
  }
  // Checked before the trash folder is created, so a wrong id ends here with the text for its
  // kind.
  if (!is_kind_of(*kind, source.path)) {
    return std::unexpected((*kind == Kind::kSkill ? texts::kSkillMissing : texts::kToolMissing) + std::string(id));
  }
  const fs::path trash_dir = trash_kind_dir(*kind);
  const fs::path target = trash_dir / (*kind == Kind::kSkill ? trash_id : trash_id + std::string(kJson));
  std::error_code ec;
  // The move needs an existing parent folder; one that is already there is no error.
  fs::create_directories(trash_dir, ec);
  if (ec) return std::unexpected(os_text(ec));
  if (auto inside = ensure_inside_team_space(team_space_trash_dir(), target); !inside) {
    return std::unexpected(inside.error());
  }
  if (auto moved = move_no_replace(source.path, target); !moved) {
    return std::unexpected(texts::kTrashMoveFailed + os_text(moved.error()));
  }
  desktop_log(fmt::format(fmt::runtime(texts::kDeleteLog), kind_text, id, trash_id));
  return trash_id;
}

Result<std::vector<TrashEntry>> list_trash() {
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  std::vector<TrashEntry> entries;
  for (Kind kind : {Kind::kSkill, Kind::kTool}) {
    const fs::path dir = trash_kind_dir(kind);
    std::error_code ec;
    // A kind without a trash folder simply adds no entries.
    if (!fs::is_directory(dir, ec)) continue;
    fs::directory_iterator it(dir, ec);
    // An error part way ends this kind's listing but keeps the entries already gathered.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_valid_utf8(name)) continue;
      const std::string_view stem = strip_json_suffixes(name);
      // Splits at the first dash: "<time>-my-tool.json" gives the id "my-tool". The entry also
      // keeps the full name, because restore_trash wants a tool's ".json".
      const size_t dash = stem.find('-');
      if (dash == std::string_view::npos) continue;
      entries.push_back({name, kind_name(kind), std::string(stem.substr(dash + 1)), std::string(stem.substr(0, dash))});
    }
  }
  // Stable, so entries with the same second keep skills before tools.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TrashEntry& a, const TrashEntry& b) { return a.deleted_at > b.deleted_at; });
  return entries;
}

Result<std::string> restore_trash(const RestoreArgs& args) {
  auto kind = validate_kind(args.kind);
  if (!kind) return std::unexpected(kind.error());
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  const std::string_view stem = strip_json_suffixes(args.trash_id);
  const size_t dash = stem.find('-');
  if (dash == std::string_view::npos) return std::unexpected(std::string(texts::kTrashIdForm));
  // The trash id names the source: only the delete's own form may reach a path.
  if (auto form = validate_trash_id(args.trash_id, *kind); !form) return std::unexpected(form.error());
  // Whether given by the caller or cut from the trash name, the id becomes part of a path, so both
  // go through validate_item_id.
  const std::string target_id = args.restore_as_id ? *args.restore_as_id : std::string(stem.substr(dash + 1));
  if (auto ok = validate_item_id(target_id); !ok) return std::unexpected(ok.error());

  const fs::path trash_dir = trash_kind_dir(*kind);
  const fs::path source = trash_dir / args.trash_id;
  if (!exists_no_follow(source)) return std::unexpected(std::string(texts::kTrashEntryMissing));
  if (auto inside = ensure_inside_team_space(trash_dir, source); !inside) return std::unexpected(inside.error());
  const LocalPlace target = local_place(*kind, target_id);
  if (auto inside = ensure_inside_team_space(target.root, target.path); !inside) {
    return std::unexpected(inside.error());
  }
  // Gives an error that names the id. A target that appears after this check is still not
  // replaced, since the move itself refuses it.
  if (exists_no_follow(target.path)) {
    return std::unexpected(fmt::format(fmt::runtime(texts::kRestoreTargetExists), target_id));
  }
  if (auto moved = move_no_replace(source, target.path); !moved) {
    return std::unexpected(texts::kRestoreFailed + os_text(moved.error()));
  }
  return target_id;
}

}  // namespace orvane::team_space
