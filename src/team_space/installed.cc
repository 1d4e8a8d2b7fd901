/*
 * Maps an item's team, kind, id and version to folders, and installs, removes and lists items
 * there. The parts are pasted into path names, so check_item has to pass before item_folders is
 * called. install_item holds the steps common to installs and leaves the content to the caller's
 * fill function, which sees only the staging folder. Nothing is kept in memory between calls: the
 * folder names on disk are the whole record of what is installed.
 */
#include "team_space/installed.h"

#include "team_space/texts.h"
#include "util/utf8.h"

namespace orvane::team_space {

// Stops at the first part that fails. On success the parsed Kind is the result, so callers need
// not parse the text again.
Result<Kind> check_item(std::string_view kind_text, std::string_view item_id, std::string_view version) {
  auto kind = validate_kind(kind_text);
  if (!kind) return kind;
  if (auto ok = validate_item_id(item_id); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_version(version); !ok) return std::unexpected(ok.error());
  return kind;
}

// Id "notes" with version "2" gives notes@2 and .tmp-install-notes-2. Both lie in kind_dir, which
// keeps the final rename within one folder. The staging name adds no "@", the mark by which
// list_installed knows an item.
ItemFolders item_folders(int64_t team_id, Kind kind, std::string_view item_id, std::string_view version) {
  const fs::path kind_dir = installed_from_team_dir() / team_folder_name(team_id) / kind_name(kind);
  const std::string id(item_id);
  const std::string ver(version);
  return {kind_dir, kind_dir / (id + "@" + ver), kind_dir / (".tmp-install-" + id + "-" + ver)};
}

Result<std::string> install_item(const ItemFolders& folders,
                                 const std::function<Result<void>(const fs::path& staging)>& fill) {
  // Comes first, so nothing is looked up, created or removed for a path that fails the guard.
  if (auto inside = ensure_inside_team_space(installed_from_team_dir(), folders.item_dir); !inside) {
    return std::unexpected(inside.error());
  }
  // Existence alone decides: fill is not called and the content is not compared, so installing
  // other bytes under the same version returns the old folder untouched.
  if (exists_no_follow(folders.item_dir)) return folders.item_dir.string();
  std::error_code ec;
  fs::create_directories(folders.kind_dir, ec);
  if (ec) return std::unexpected(os_text(ec));
  // A staging folder left by an interrupted install may hold anything; start clean.
  remove_tree_quietly(folders.staging_dir);
  fs::create_directories(folders.staging_dir, ec);
  if (ec) return std::unexpected(os_text(ec));
  if (auto filled = fill(folders.staging_dir); !filled) {
    remove_tree_quietly(folders.staging_dir);
    return std::unexpected(filled.error());
  }
  // Another install may have created the item folder since the check above. The move then fails
  // instead of replacing it, and this call's staging folder is dropped.
  if (auto moved = move_no_replace(folders.staging_dir, folders.item_dir); !moved) {
    remove_tree_quietly(folders.staging_dir);
    return std::unexpected(texts::kInstallRenameFailed + os_text(moved.error()));
  }
  return folders.item_dir.string();
}

Result<std::string> install_local(const InstallArgs& args) {
  auto kind = check_item(args.kind, args.item_id, args.version);
  if (!kind) return std::unexpected(kind.error());
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  const std::string file = *kind == Kind::kSkill ? "SKILL.md" : "tool.json";
  // The lambda may capture by reference because install_item calls it before returning.
  return install_item(item_folders(args.team_id, *kind, args.item_id, args.version),
                      [&](const fs::path& staging) { return write_file_atomic(staging / file, args.blob.bytes); });
}

Result<void> uninstall_local(int64_t team_id, std::string_view kind_text, std::string_view item_id,
                             std::string_view version) {
  auto kind = check_item(kind_text, item_id, version);
  if (!kind) return std::unexpected(kind.error());
  const ItemFolders folders = item_folders(team_id, *kind, item_id, version);
  // The parts are checked, but a team or kind folder may be a link to elsewhere.
  if (auto inside = ensure_inside_team_space(installed_from_team_dir(), folders.item_dir); !inside) {
    return std::unexpected(inside.error());
  }
  // A second uninstall of the same version ends here with an error, not as a silent success.
  if (!exists_no_follow(folders.item_dir)) return std::unexpected(std::string(texts::kNotInstalled));
  std::error_code ec;
  fs::remove_all(folders.item_dir, ec);
  if (ec) return std::unexpected(texts::kUninstallFailed + os_text(ec));
  return {};
}

Result<std::vector<InstalledItem>> list_installed(int64_t team_id) {
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  std::vector<InstalledItem> items;
  const fs::path team_dir = installed_from_team_dir() / team_folder_name(team_id);
  std::error_code ec;
  // A team with nothing installed yet has no folder; that is an empty list, not an error.
  if (!fs::is_directory(team_dir, ec)) return items;
  for (Kind kind : {Kind::kSkill, Kind::kTool}) {
    const fs::path dir = team_dir / kind_name(kind);
    if (!fs::is_directory(dir, ec)) continue;
    fs::directory_iterator it(dir, ec);
    // An error while reading the folder ends this kind's loop quietly and keeps the items found so
    // far.
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!is_valid_utf8(name)) continue;
      // The last "@" splits the name: "a@b@2" gives id "a@b" and version "2".
      const size_t at = name.rfind('@');
      if (at == std::string::npos) continue;
      items.push_back({team_id, kind_name(kind), name.substr(0, at), name.substr(at + 1), it->path().string()});
    }
  }
  return items;
}

}  // namespace orvane::team_space
