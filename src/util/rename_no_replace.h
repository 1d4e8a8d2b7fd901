#pragma once
// Renames a file or folder without ever replacing what is at the new name.
#include <filesystem>

namespace orvane {

// renameat2 with RENAME_NOREPLACE; where the file system does not offer it,
// a hard link (which never replaces either) and the removal of the old name
// (files only). Returns 0 or the errno value; EEXIST when the new name is
// taken. Safe from any thread.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvane
