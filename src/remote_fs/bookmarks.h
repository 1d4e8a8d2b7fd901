#pragma once
// Remote file bookmarks per SSH machine: remote_fs_bookmarks_list, _add and
// _remove. A machine is named by its host key ("user@host:port", built by the
// front end); a bookmark is identified by (host key, path), both compared byte
// for byte. Nothing here connects anywhere, normalises a path or writes to
// desktop.log. The bodies run synchronously on the dispatcher's serial worker;
// they are safe from any thread (writers take the store's lock).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/desktop_error.h"
#include "remote_fs/bookmarks_store.h"

namespace orvane::remote_fs {

// The bookmarks of `host_key`, newest `added_at` first; equal times keep their
// stored order (stable).
std::vector<Bookmark> select_host_bookmarks(const std::vector<Bookmark>& all, std::string_view host_key);

// The system clock in whole seconds since the Unix epoch (0 before it).
int64_t bookmark_clock_now();

// Bodies of the three commands; each answers the host's bookmarks.
std::expected<std::vector<Bookmark>, DesktopError> list_bookmarks(std::string_view host_key);
// Replaces the bookmark of (host_key, path), or adds it, at the end of the
// stored order with `added_at` = now.
std::expected<std::vector<Bookmark>, DesktopError> add_bookmark(std::string_view host_key, std::string_view path,
                                                                std::optional<std::string> name,
                                                                int64_t now = bookmark_clock_now());
// Saves also when nothing matched.
std::expected<std::vector<Bookmark>, DesktopError> remove_bookmark(std::string_view host_key, std::string_view path);

// remote_fs_bookmarks_list, remote_fs_bookmarks_add, remote_fs_bookmarks_remove.
void register_bookmark_commands(CommandTable& table);

}  // namespace orvane::remote_fs
