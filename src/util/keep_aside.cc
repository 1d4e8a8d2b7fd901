/*
 * Renames a file to a free name beside it, built from its own name, an infix and a time in
 * seconds.
 */
#include "util/keep_aside.h"

#include <chrono>
#include <string>

#include "util/rename_no_replace.h"

namespace orvane {

std::expected<std::filesystem::path, int> keep_file_aside(const std::filesystem::path& path, int64_t now) {
  const std::string base = path.filename().string() + kKeptAsideInfix + std::to_string(now);
  for (int n = 0; n < 1000; ++n) {
    const auto target = path.parent_path() / (n == 0 ? base : base + "-" + std::to_string(n));
    const int err = rename_no_replace(path, target);
    if (err == 0) return target;
    // Only a taken name leads to another try, with "-1" up to "-999" appended; any other error
    // ends the search at once.
    if (err != EEXIST) return std::unexpected(err);
  }
  return std::unexpected(EEXIST);
}

int64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 counts as 0.
  return seconds < 0 ? 0 : seconds;
}

}  // namespace orvane
