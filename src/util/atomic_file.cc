/*
 * Three entry points differ in how they choose the file mode and share write_steps, which does the
 * work. The two general ones take over an existing target's mode, while the private one fixes it.
 * Once the temporary file exists, each failing step removes it and returns the error that was
 * saved before the cleanup.
 */
#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

namespace orvane {
namespace {

std::error_code last_error() { return std::error_code(errno, std::system_category()); }

// One generator per thread, so concurrent writers need no lock.
std::string random_suffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng());
}

constexpr unsigned kPrivateFileMode = 0600;

std::expected<void, AtomicWriteFailure> write_steps(const std::filesystem::path& target, std::string_view bytes,
                                                    unsigned mode) {
  using Step = AtomicWriteFailure::Step;
  // Same folder as the target, because rename cannot cross file systems. A target "a.json" gets a
  // name like ".a.json.123.tmp".
  const std::filesystem::path tmp =
      target.parent_path() / ("." + target.filename().string() + "." + random_suffix() + ".tmp");
  // O_EXCL refuses an existing name, a symbolic link included; O_NOFOLLOW says so twice.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(AtomicWriteFailure{Step::kCreate, tmp, last_error()});
  // The umask may have narrowed the mode; the caller asked for this one.
  ::fchmod(fd, mode);

  auto fail = [&](Step step) {
    // Saved first: close and unlink may overwrite errno.
    const auto err = last_error();
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteFailure{step, tmp, err});
  };
  size_t done = 0;
  // write may accept fewer bytes than asked: after 4096 of 10000, the next call starts at offset
  // 4096 with 5904 left.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Step::kWrite);
    }
    done += static_cast<size_t>(n);
  }
  // Must come before the rename, or a crash could leave the new name pointing at data that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(Step::kFlush);
  // Does not use fail(), which would close the descriptor a second time, when its number may
  // already belong to another thread's file.
  if (::close(fd) != 0) {
    const auto err = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteFailure{Step::kFlush, tmp, err});
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const auto err = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(AtomicWriteFailure{Step::kRename, tmp, err});
  }
  return {};
}

std::expected<void, std::error_code> write_with_mode(const std::filesystem::path& target, std::string_view bytes,
                                                     unsigned mode) {
  auto r = write_steps(target, bytes, mode);
  if (!r) return std::unexpected(r.error().error);
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                                       unsigned mode) {
  struct stat existing{};
  // The mask drops the file type bits: 0100640 becomes 0640. When stat fails, the caller's mode
  // stands.
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  return write_with_mode(target, bytes, mode);
}

std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& target,
                                                                std::string_view bytes, unsigned mode) {
  struct stat existing{};
  if (::stat(target.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  return write_steps(target, bytes, mode);
}

std::expected<void, std::error_code> write_private_file_atomic(const std::filesystem::path& target,
                                                               std::string_view bytes) {
  return write_with_mode(target, bytes, kPrivateFileMode);
}

void tighten_private_file(const std::filesystem::path& path) {
  struct stat st{};
  // Only group and other bits count: 0640 is narrowed, while 0400 is left as it is.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return;
  ::chmod(path.c_str(), kPrivateFileMode);
}

}  // namespace orvane
