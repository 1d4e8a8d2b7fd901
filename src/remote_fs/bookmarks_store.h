#pragma once
// The bookmark store: remote_fs_bookmarks.json in the app data directory, one
// JSON array of every host's bookmarks in stored order.
//
// Concurrency: readers need no lock, because a save replaces the whole file by
// renaming a complete temporary file over it. Writers (add and remove) hold
// the store's lock (flock on remote_fs_bookmarks.json.lock) from their load to
// their save, so two changes made at the same time, by threads or by two
// processes, never lose one another. A store that cannot be parsed is never
// replaced silently: a change first moves it aside (kept_aside_path) and then
// works on an empty list.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_error.h"
#include "util/json.h"
#include "util/unique_fd.h"

namespace orvane::remote_fs {

struct Bookmark {
  std::string host_key;
  std::string path;
  std::optional<std::string> name;
  int64_t added_at = 0;  // Unix time in seconds

  bool operator==(const Bookmark&) const = default;
};

// {"host_key":..,"path":..,"name":..|null,"added_at":..}, keys in this order.
Json bookmark_to_json(const Bookmark& bookmark);
Json bookmarks_to_json(const std::vector<Bookmark>& bookmarks);

// The store's text: pretty JSON (two-space indent) and one line feed.
std::string render_bookmark_store(const std::vector<Bookmark>& bookmarks);

// Reads the store's text: one array of bookmark objects (keys in any order,
// other keys ignored, `name` missing or null = none, `added_at` an i64, a
// known key twice in one object refused), then only JSON white space.
// nullopt when the text is not such an array.
std::optional<std::vector<Bookmark>> parse_bookmark_store(std::string_view text);

std::filesystem::path bookmark_store_path();

// What a load found.
struct StoreContent {
  std::vector<Bookmark> bookmarks;
  // The file exists but could not be parsed; `bookmarks` is then empty.
  bool unparsable = false;
};

// Loads the store: a missing file (any failing metadata query) is an empty
// list; a file that cannot be read, is not valid UTF-8 or is not a regular
// file is an I/O error; unparsable content is reported in the result.
std::expected<StoreContent, DesktopError> load_bookmark_store();

// load_bookmark_store without the unparsable flag (unparsable = empty).
std::expected<std::vector<Bookmark>, DesktopError> load_bookmarks();

// Creates the app data directory when missing, then writes the list through a
// unique temporary file beside the store and renames it over the store. On
// failure the store is unchanged.
std::expected<void, DesktopError> save_bookmarks(const std::vector<Bookmark>& bookmarks);

// Moves an unparsable store aside to the first free name of
// "remote_fs_bookmarks.json.unreadable-<now>[-n]", never replacing a file.
// Returns the new path.
std::expected<std::filesystem::path, DesktopError> keep_store_aside(int64_t now);

// Holds the store's lock for a load-change-save; creates the app data
// directory and the lock file when missing. Blocks while another writer
// holds it.
class BookmarkStoreLock {
 public:
  static std::expected<BookmarkStoreLock, DesktopError> acquire();

 private:
  explicit BookmarkStoreLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;  // the lock ends when the descriptor is closed
};

}  // namespace orvane::remote_fs
