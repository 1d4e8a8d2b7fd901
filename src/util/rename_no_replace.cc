#include "util/rename_no_replace.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace orvane {
namespace {

std::atomic<bool> g_flag_unsupported_for_testing{false};

// The new name must be free: looked at without following a link there.
int check_free(const std::filesystem::path& to) {
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return errno == ENOENT ? 0 : errno;
}

int plain_rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (const int err = check_free(to); err != 0) return err;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// EPERM is also what a file system without hard links answers (ENOTSUP is
// EOPNOTSUPP here).
bool no_hard_links(int err) { return err == EPERM || err == ENOTSUP; }

int rename_without_flag(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return plain_rename_if_free(from, to);
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return no_hard_links(err) ? plain_rename_if_free(from, to) : err;
  }
  if (::unlink(from.c_str()) != 0) {
    // Both names lead to the file now: the new one goes again, so that a
    // failed move leaves things as they were.
    const int err = errno;
    ::unlink(to.c_str());
    return err;
  }
  return 0;
}

}  // namespace

int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (!g_flag_unsupported_for_testing.load(std::memory_order_relaxed)) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  }
  return rename_without_flag(from, to);
}

void set_rename_no_replace_unsupported_for_testing(bool unsupported) {
  g_flag_unsupported_for_testing.store(unsupported, std::memory_order_relaxed);
}

}  // namespace orvane
