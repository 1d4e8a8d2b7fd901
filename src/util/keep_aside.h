#pragma once
// Keeps a stored file that could not be read out of the way of a save that
// would replace it: the user's content (a hand edit, a file cut off) stays on
// disk under a dated name instead of being lost.
#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>

namespace orvane {

// What follows the file's own name in the name it is kept under, before the
// time: "config.json.unreadable-1766059200".
inline constexpr char kKeptAsideInfix[] = ".unreadable-";

// Renames `path` to the first free name of "<path>.unreadable-<now>[-n]" in
// the same folder (`now`: Unix time in seconds; "-1", "-2", ... when that name
// is taken), never replacing anything there. The new path, or the errno
// value of the failed rename (EEXIST once 1,000 names are taken). Safe from
// any thread.
std::expected<std::filesystem::path, int> keep_file_aside(const std::filesystem::path& path, int64_t now);

// Unix time in whole seconds (0 before 1970), for `now` above.
int64_t unix_seconds_now();

}  // namespace orvane
