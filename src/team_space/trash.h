#pragma once
// Deleting a local skill or tool moves it into trash/<kind>s under a trash id
// ("<UTC %Y%m%dT%H%M%SZ>-<id>"); restoring moves it back, under its own id or
// a new one. Neither move ever replaces an existing file or folder, so two
// deletes within one second cannot overwrite each other's trash entry.
// Synchronous bodies; no locks.
#include <string>
#include <string_view>
#include <vector>

#include "team_space/records.h"
#include "team_space/store.h"

namespace orvane::team_space {

// Returns the trash id (without ".json" for a tool) and logs the move.
Result<std::string> delete_local(std::string_view kind, std::string_view id);
// Newest first; entries whose names hold no "-" are left out.
Result<std::vector<TrashEntry>> list_trash();
// Returns the id the item has again. The trash id must have the form the
// delete gives it (a listed tool's with ".json").
Result<std::string> restore_trash(const RestoreArgs& args);

}  // namespace orvane::team_space
