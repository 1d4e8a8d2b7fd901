#pragma once
// Unpacking a service package (a gzip-compressed tar archive) into a folder
// of the local install, without ever writing outside that folder.
//
// The package comes from the release server or the package cache; both are
// outside our control, so every entry is judged before it is written:
//   - a name that is absolute or has a ".." component refuses the package;
//   - only folders, regular files, symbolic links and hard links are taken
//     (devices, FIFOs and sockets refuse it);
//   - a symbolic link must be relative and stay inside the folder, judged by
//     its text and again on disk once everything is unpacked (a link that
//     reaches out through another link is caught there);
//   - a hard link must name another entry of the package.
// libarchive writes the entries with ARCHIVE_EXTRACT_SECURE_SYMLINKS (nothing
// is written through a link already on disk, hard-link targets included) and
// ARCHIVE_EXTRACT_SECURE_NODOTDOT. Its third guard,
// ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS, refuses every absolute name; since
// libarchive writes relative names against the process's working directory,
// which every thread shares and we must not change, each entry is written
// under the folder's absolute (canonical) path and the archive's own name is
// checked for being absolute here, before that path is put in front of it.
// Owners and set-id bits are not restored; modes are the archive's narrowed
// by the umask, as tar gives them, the folder unpacked into included (the
// mode of the entry that names it, else that of a folder made new).
//
// The package is unpacked into a fresh staging folder beside the target and
// renamed into place only when all of it unpacked and passed the checks; a
// refused or broken package leaves the target as it was and no staging
// folder behind.
//
// Blocking, on the caller's thread; several unpacks may run at once (each
// has its own staging folder).
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::launch {

// Unpacks `archive` into `target`, dropping the first `strip_components`
// components of every name (entries with nothing left are skipped), then
// replaces whatever is at `target` (a folder with everything in it, or a
// file or link as that one entry) with the result. The parent of `target`
// must exist. The error says why, in English (local_texts).
std::expected<void, std::string> extract_package(const std::filesystem::path& archive,
                                                 const std::filesystem::path& target, int strip_components);

// The name an entry gets under the target: `name` split at "/", empty and
// "." components dropped, then the first `strip_components` removed; nullopt
// when nothing is left (the entry is skipped). Refuses an empty or absolute
// name and any ".." component.
std::expected<std::optional<std::string>, std::string> staged_entry_name(std::string_view name,
                                                                         int strip_components);

// True when a symbolic link at `link_name` (a name under the folder as
// staged_entry_name gives it) whose text is `link_target` points inside the
// folder: the text is relative, and following it component by component from
// the link's own folder never climbs above the folder.
bool link_target_stays_inside(std::string_view link_name, std::string_view link_target);

// True when `relative` (a path under `root`, no ".." of its own needed)
// resolves inside `root` on disk: every link met on the way, followed from
// where it stands, is relative and never leads above `root`. Missing
// components are taken as plain names. At most 40 links are followed.
bool resolves_inside(const std::filesystem::path& root, std::string_view relative);

}  // namespace orvane::launch
