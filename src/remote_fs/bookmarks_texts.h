#pragma once
// The fixed names and texts of the remote file bookmarks.

namespace orvane::remote_fs::bookmark_texts {

// The store in the app data directory, and the lock file beside it that
// orders every load-change-save of the store.
inline constexpr char kStoreFileName[] = "remote_fs_bookmarks.json";
inline constexpr char kLockFileName[] = "remote_fs_bookmarks.json.lock";
// An unreadable store is moved aside under this name followed by the Unix
// time (and "-n" when that name is taken) before a change is saved.
inline constexpr char kKeptAsidePrefix[] = "remote_fs_bookmarks.json.unreadable-";
// Logged when it is: the path it is kept under.
inline constexpr char kLogKeptAside[] = "remote_fs_bookmarks.json does not read as bookmarks; kept as {}";

// The I/O error text of a store that is not valid UTF-8.
inline constexpr char kNotUtf8[] = "stream did not contain valid UTF-8";
// A store that is something other than a regular file (a FIFO, a device) is
// never opened.
inline constexpr char kNotRegular[] = "remote_fs_bookmarks.json is not a regular file";
inline constexpr char kSerializeFailed[] = "failed to serialize bookmarks: ";

}  // namespace orvane::remote_fs::bookmark_texts
