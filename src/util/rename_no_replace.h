#pragma once
// Renames a file or folder without ever replacing what is at the new name.
#include <filesystem>

namespace orvane {

// renameat2 with RENAME_NOREPLACE. Where the file system does not offer the
// flag (renameat2 fails with EINVAL, ENOSYS or ENOTSUP), a file is moved by a
// hard link, which never replaces either, and the removal of the old name; a
// removal that fails undoes the link and is the result. A folder (which
// cannot be hard-linked), and a file where the file system has no hard links
// either, is moved by a plain rename once a look has found nothing at the new
// name: a name taken between that look and the rename can then be replaced,
// the best such a file system allows. Returns 0 or the errno value; EEXIST
// when the new name is taken. Safe from any thread.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Tests only: while set, rename_no_replace takes the road of a file system
// without RENAME_NOREPLACE, so that road can be tested on one that has it.
void set_rename_no_replace_unsupported_for_testing(bool unsupported);

}  // namespace orvane
