#include "remote_fs/remote_replace.h"

#include <fmt/format.h>

#include <random>

#include "remote_fs/desktop_fs_paths.h"
#include "remote_fs/desktop_fs_session.h"

namespace orvane::remote_fs {

SftpResult<std::optional<ReplaceDestination>> replace_destination(SftpClient& sftp, const std::string& target) {
  ReplaceDestination d{target, false, std::nullopt, 0};
  auto link = sftp.lstat(target);
  if (!link) {
    if (is_no_such_file(link.error())) return d;
    return std::unexpected(link.error());
  }
  if (is_symlink(*link)) {
    auto real = sftp.realpath(target);
    if (!real) return std::unexpected(real.error());
    if (!real->empty()) d.path = real->front().filename;
  }
  auto st = sftp.stat(d.path);
  if (!st) {
    if (is_no_such_file(st.error())) return d;  // a link to a file not made yet
    return std::unexpected(st.error());
  }
  if (is_special_file(*st) || is_directory(*st)) return std::optional<ReplaceDestination>();
  d.exists = true;
  d.file_type = file_type_bits(*st);
  if (st->permissions) d.permissions = *st->permissions & 07777;
  return d;
}

std::string hidden_temporary_beside(const std::string& target, const std::string& suffix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  return dir + "." + path_file_name(target) + "." + fmt::format("{:016x}", rng()) + suffix;
}

SftpResult<void> replace_remote_file(SftpClient& sftp, const std::string& temp, const std::string& path, bool exists) {
  auto posix = posix_rename(sftp, temp, path);
  if (posix || !posix.error().status || *posix.error().status != sftp::kFxOpUnsupported) return posix;
  auto plain = sftp.rename(temp, path);
  if (plain || !exists) return plain;
  if (auto removed = sftp.remove(path); !removed) return removed;
  return sftp.rename(temp, path);
}

}  // namespace orvane::remote_fs
