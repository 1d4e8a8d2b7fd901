/*
 * Reads a process's exe link under /proc and strips the kernel's mark for a deleted file, giving
 * nullopt when the read fails or may be cut short.
 */
#include "util/process_executable.h"

#include <unistd.h>

namespace orvane {
namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

std::optional<std::string> read_exe_link(const std::string& proc_path) {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink(proc_path.c_str(), buffer.data(), buffer.size());
  // readlink reports no error for a target longer than the buffer, so a completely filled buffer
  // counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<size_t>(n));
  return std::string(without_deleted_mark(buffer));
}

}  // namespace

std::string_view without_deleted_mark(std::string_view link) {
  if (link.ends_with(kDeletedMark)) link.remove_suffix(kDeletedMark.size());
  return link;
}

std::optional<std::string> process_executable(pid_t pid) { return read_exe_link("/proc/" + std::to_string(pid) + "/exe"); }

std::optional<std::string> own_executable() { return read_exe_link("/proc/self/exe"); }

}  // namespace orvane
