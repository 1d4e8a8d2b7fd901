/*
 * Answers the three bookmark commands from one store that holds the bookmarks of all hosts, and
 * replies with those of the requested host only. Listing loads the store without a lock and
 * filters it. Adding and removing hand a small edit to change_store, which runs it on the full
 * list between load and save. The first step that fails ends the call with its error, so nothing
 * is saved after a failed lock, load or move aside.
 */
#include "remote_fs/bookmarks.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "remote_fs/bookmarks_texts.h"
#include "util/keep_aside.h"
#include "util/try.h"

namespace orvane::remote_fs {
namespace {

// One load-change-save under the store's lock. An unparsable store is moved
// aside first, so the change never replaces content it could not read.
std::expected<std::vector<Bookmark>, DesktopError> change_store(
    std::string_view host_key, int64_t now, const std::function<void(std::vector<Bookmark>&)>& change) {
  // Must come before the load and stay in scope until the save is done; with a later lock, two
  // writers could load the same list and the second save would drop the first one's change.
  auto lock = BookmarkStoreLock::acquire();
  if (!lock) return std::unexpected(lock.error());
  auto content = load_bookmark_store();
  if (!content) return std::unexpected(content.error());
  if (content->unparsable) {
    auto aside = keep_store_aside(now);
    if (!aside) return std::unexpected(aside.error());
    desktop_log(fmt::format(bookmark_texts::kLogKeptAside, aside->string()));
  }
  std::vector<Bookmark> list = std::move(content->bookmarks);
  change(list);
  // The whole list is saved, other hosts included; only the answer is narrowed to host_key.
  auto saved = save_bookmarks(list);
  if (!saved) return std::unexpected(saved.error());
  return select_host_bookmarks(list, host_key);
}

void erase_pair(std::vector<Bookmark>& list, std::string_view host_key, std::string_view path) {
  std::erase_if(list, [&](const Bookmark& b) { return b.host_key == host_key && b.path == path; });
}

}  // namespace

std::vector<Bookmark> select_host_bookmarks(const std::vector<Bookmark>& all, std::string_view host_key) {
  std::vector<Bookmark> out;
  for (const auto& b : all) {
    if (b.host_key == host_key) out.push_back(b);
  }
  // Added times 5, 9, 5 for A, B, C come out as B, A, C.
  std::stable_sort(out.begin(), out.end(), [](const Bookmark& a, const Bookmark& b) { return a.added_at > b.added_at; });
  return out;
}

int64_t bookmark_clock_now() { return unix_seconds_now(); }

std::expected<std::vector<Bookmark>, DesktopError> list_bookmarks(std::string_view host_key) {
  // A store that does not parse lists as empty here and stays in place, since only a change moves
  // it aside.
  auto all = load_bookmarks();
  if (!all) return std::unexpected(all.error());
  return select_host_bookmarks(*all, host_key);
}

std::expected<std::vector<Bookmark>, DesktopError> add_bookmark(std::string_view host_key, std::string_view path,
                                                                std::optional<std::string> name, int64_t now) {
  return change_store(host_key, now, [&](std::vector<Bookmark>& list) {
    // Erasing first keeps the pair unique, and adding a known path again moves it to the end with
    // the new name and time.
    erase_pair(list, host_key, path);
    list.push_back(Bookmark{std::string(host_key), std::string(path), std::move(name), now});
  });
}

std::expected<std::vector<Bookmark>, DesktopError> remove_bookmark(std::string_view host_key, std::string_view path) {
  // The time only names a store that has to be moved aside; a removal records none.
  return change_store(host_key, bookmark_clock_now(),
                      [&](std::vector<Bookmark>& list) { erase_pair(list, host_key, path); });
}

void register_bookmark_commands(CommandTable& table) {
  table.add("remote_fs_bookmarks_list", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(host_key, c.args.required<std::string>("hostKey"));
    return to_reply(list_bookmarks(host_key), bookmarks_to_json);
  });
  table.add("remote_fs_bookmarks_add", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(host_key, c.args.required<std::string>("hostKey"));
    ORV_TRY(path, c.args.required<std::string>("path"));
    ORV_TRY(name, c.args.optional<std::string>("name"));
    return to_reply(add_bookmark(host_key, path, std::move(name)), bookmarks_to_json);
  });
  table.add("remote_fs_bookmarks_remove", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(host_key, c.args.required<std::string>("hostKey"));
    ORV_TRY(path, c.args.required<std::string>("path"));
    return to_reply(remove_bookmark(host_key, path), bookmarks_to_json);
  });
}

}  // namespace orvane::remote_fs
