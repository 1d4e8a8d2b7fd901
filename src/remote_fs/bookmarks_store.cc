/*
 * Loads, checks and saves the bookmark file and provides the lock that writers hold around both. A
 * load goes from the metadata query through reading and the UTF-8 check to parsing, where each
 * array element is decoded into a Bookmark. A save renders the full list to text before it touches
 * the file. Neither load nor save takes the lock, so a caller that changes the store must acquire
 * it first and keep it until the save returns.
 */
#include "remote_fs/bookmarks_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "core/app_data_dir.h"
#include "remote_fs/bookmarks_texts.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/json_decode.h"
#include "util/keep_aside.h"
#include "util/utf8.h"

namespace orvane::remote_fs {
namespace {

namespace bt = bookmark_texts;

// The keys that may not repeat within a bookmark. decode_bookmark tests for the same four by name,
// so a new field has to be added in both places.
constexpr const char* kKeys[] = {"host_key", "path", "name", "added_at"};

bool is_known_key(const std::string& key) {
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

// One bad field rejects the bookmark, and through parse_bookmark_store the whole store.
std::optional<Bookmark> decode_bookmark(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  Bookmark b;
  bool have_host = false, have_path = false, have_added = false;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    if (key == "host_key") {
      if (!value.is_string()) return std::nullopt;
      b.host_key = value.get<std::string>();
      have_host = true;
    } else if (key == "path") {
      if (!value.is_string()) return std::nullopt;
      b.path = value.get<std::string>();
      have_path = true;
    } else if (key == "name") {
      if (value.is_null()) {
        b.name.reset();
      } else if (value.is_string()) {
        b.name = value.get<std::string>();
      } else {
        return std::nullopt;
      }
    } else if (key == "added_at") {
      auto t = decode_json<int64_t>(value);
      if (!t) return std::nullopt;
      b.added_at = *t;
      have_added = true;
    }
  }
  // The flags are needed because a default-built Bookmark already has empty texts and time 0,
  // which would hide a missing key. A missing name is allowed and so has no flag.
  if (!have_host || !have_path || !have_added) return std::nullopt;
  return b;
}

std::filesystem::path store_dir() { return app_data_dir(); }

}  // namespace

Json bookmark_to_json(const Bookmark& bookmark) {
  Json j = Json::object();
  j["host_key"] = bookmark.host_key;
  j["path"] = bookmark.path;
  // A bookmark without a name is written with an explicit null, so each object has all four keys.
  j["name"] = bookmark.name ? Json(*bookmark.name) : Json(nullptr);
  j["added_at"] = bookmark.added_at;
  return j;
}

Json bookmarks_to_json(const std::vector<Bookmark>& bookmarks) {
  Json out = Json::array();
  for (const auto& b : bookmarks) out.push_back(bookmark_to_json(b));
  return out;
}

std::string render_bookmark_store(const std::vector<Bookmark>& bookmarks) {
  return bookmarks_to_json(bookmarks).dump(2) + "\n";
}

std::optional<std::vector<Bookmark>> parse_bookmark_store(std::string_view text) {
  // The parser would skip a byte-order mark; JSON text may not begin with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  // A known key given twice in one bookmark makes the store unreadable (the
  // parser itself would keep the last value silently).
  bool duplicate = false;
  // One set of seen keys for each object still open, the innermost at the back. In
  // {"path":"/a","x":{"path":"/b"},"path":"/c"} the inner object gets its own set, which is popped
  // at its end, so the last key is checked against the outer set and found to be a duplicate.
  std::vector<std::set<std::string>> seen;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if (event == E::object_start) seen.emplace_back();
    if (event == E::object_end && !seen.empty()) seen.pop_back();
    // Depth 2 is a key directly inside an object of the top array: the array counts as 1 and the
    // object as 2. Keys nested deeper belong to ignored values and may repeat.
    if (event == E::key && depth == 2 && !seen.empty()) {
      const std::string key = parsed.get<std::string>();
      if (is_known_key(key) && !seen.back().insert(key).second) duplicate = true;
    }
    // Returning false would make the parser discard the value.
    return true;
  };
  const auto value = parse_json_text(text, callback);
  if (!value || duplicate || !value->is_array()) return std::nullopt;
  std::vector<Bookmark> out;
  out.reserve(value->size());
  for (const auto& item : *value) {
    auto b = decode_bookmark(item);
    // Skipping the bad element instead would let the next save delete it from the file for good.
    if (!b) return std::nullopt;
    out.push_back(std::move(*b));
  }
  return out;
}

std::filesystem::path bookmark_store_path() { return store_dir() / bt::kStoreFileName; }

std::expected<StoreContent, DesktopError> load_bookmark_store() {
  const auto path = bookmark_store_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return StoreContent{};
  auto bytes = read_regular_file(path);
  if (!bytes) return std::unexpected(DesktopError::io(bytes.error()));
  // The result has two layers: a failed read is the outer error, while an empty inner value means
  // the path is not a regular file.
  if (!*bytes) return std::unexpected(DesktopError::io_message(bt::kNotRegular));
  if (!is_valid_utf8(**bytes)) return std::unexpected(DesktopError::io_message(bt::kNotUtf8));
  auto parsed = parse_bookmark_store(**bytes);
  // Reported as a flag and not as an error, so that a change can move the file aside and go on.
  // Bytes that are not UTF-8 stop a change with an error instead, and the file stays where it is.
  if (!parsed) return StoreContent{{}, true};
  return StoreContent{std::move(*parsed), false};
}

std::expected<std::vector<Bookmark>, DesktopError> load_bookmarks() {
  auto content = load_bookmark_store();
  if (!content) return std::unexpected(content.error());
  return std::move(content->bookmarks);
}

std::expected<void, DesktopError> save_bookmarks(const std::vector<Bookmark>& bookmarks) {
  const auto dir = store_dir();
  if (auto ec = ensure_app_data_dir(dir)) return std::unexpected(DesktopError::io(ec));
  std::string text;
  try {
    text = render_bookmark_store(bookmarks);
  } catch (const Json::exception& e) {
    // Only a text that is not valid UTF-8 can fail to render.
    return std::unexpected(DesktopError::message(std::string(bt::kSerializeFailed) + e.what()));
  }
  auto written = write_file_atomic(dir / bt::kStoreFileName, text);
  if (!written) return std::unexpected(DesktopError::io(written.error()));
  return {};
}

std::expected<std::filesystem::path, DesktopError> keep_store_aside(int64_t now) {
  auto kept = keep_file_aside(bookmark_store_path(), now);
  if (!kept) return std::unexpected(DesktopError::io(kept.error()));
  return std::move(*kept);
}

std::expected<BookmarkStoreLock, DesktopError> BookmarkStoreLock::acquire() {
  const auto dir = store_dir();
  if (auto ec = ensure_app_data_dir(dir)) return std::unexpected(DesktopError::io(ec));
  const auto path = dir / bt::kLockFileName;
  // O_NOFOLLOW refuses a symbolic link at this name, and O_NONBLOCK keeps the open from hanging on
  // a FIFO. O_CLOEXEC matters for the lock itself: a program started meanwhile would otherwise
  // inherit the descriptor and could keep the lock held after it is closed here.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
  if (!fd) return std::unexpected(DesktopError::io(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(DesktopError::io(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(DesktopError::io(EINVAL));
  // flock waits for the current holder, and a signal may interrupt the wait, so EINTR tries again.
  // The lock belongs to this one open of the file, so threads of one process exclude each other
  // too, and a thread that acquires it twice waits on itself forever.
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(DesktopError::io(errno));
  }
  return BookmarkStoreLock(std::move(fd));
}

}  // namespace orvane::remote_fs
