#pragma once
// Items installed from a team: installed-from-team/<team>/<kind>/<id>@<version>,
// one folder per version holding SKILL.md or tool.json. An install fills a
// hidden staging folder beside it and renames that into place without
// replacing anything, so an item folder is complete or absent; an installed
// version is never rewritten. Synchronous bodies; no locks.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "team_space/records.h"
#include "team_space/store.h"

namespace orvane::team_space {

// The folders of one installed item (see the layout in store.h).
struct ItemFolders {
  fs::path kind_dir;
  fs::path item_dir;
  fs::path staging_dir;
};
// validate_kind, validate_item_id and validate_version, in that order.
Result<Kind> check_item(std::string_view kind, std::string_view item_id, std::string_view version);

// The parts must already have passed their rules.
ItemFolders item_folders(int64_t team_id, Kind kind, std::string_view item_id, std::string_view version);

// The road of every install: guards the item folder, answers its path at
// once when that version is installed, else creates the kind folder and a
// fresh staging folder (a stale one from a crash is removed first), lets
// `fill` write into it, and renames it into place without replacing
// anything. Every failure after the staging folder exists removes it.
Result<std::string> install_item(const ItemFolders& folders,
                                 const std::function<Result<void>(const fs::path& staging)>& fill);

// Returns the item folder's path (at once when that version is installed).
Result<std::string> install_local(const InstallArgs& args);
// Fails with "未安装" when that version is not installed.
Result<void> uninstall_local(int64_t team_id, std::string_view kind, std::string_view item_id,
                             std::string_view version);
// Skills first, then tools, each in folder order; names without "@" skipped.
Result<std::vector<InstalledItem>> list_installed(int64_t team_id);

}  // namespace orvane::team_space
