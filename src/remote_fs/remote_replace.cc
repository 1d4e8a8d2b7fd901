#include "remote_fs/remote_replace.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "remote_fs/desktop_fs_paths.h"
#include "remote_fs/desktop_fs_session.h"
#include "remote_fs/texts.h"
#include "util/utf8.h"

namespace orvane::remote_fs {
namespace {

// The folder and the name of a path as the server reads them: "a" lies in
// ".", "/a" in "/".
std::pair<std::string, std::string> folder_and_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// The link count of `path` from its folder's listing, read up to its name;
// 1 when the folder cannot be read or the name or its count is not found.
uint32_t link_count(SftpClient& sftp, const std::string& path) {
  const auto [folder, name] = folder_and_name(path);
  auto handle = sftp.opendir(folder);
  if (!handle) return 1;
  std::optional<uint32_t> links;
  while (!links) {
    auto batch = sftp.readdir(*handle);
    if (!batch || !*batch) break;
    for (const auto& n : **batch) {
      if (n.filename == name) {
        links = long_name_links(n.longname).value_or(1);
        break;
      }
    }
  }
  (void)sftp.close(*handle);
  return links.value_or(1);
}

}  // namespace

std::optional<uint32_t> long_name_links(std::string_view longname) {
  // The mode text: ten characters, the first the type.
  if (longname.size() < 11 || std::string_view("-dlcbps").find(longname[0]) == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view rest = longname.substr(10);
  // Some servers mark an ACL or other extended attributes right after it.
  if (rest.front() == '+' || rest.front() == '@' || rest.front() == '.') rest.remove_prefix(1);
  if (rest.empty() || rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  uint32_t links = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), links);
  if (ec != std::errc() || end == rest.data() || (end != rest.data() + rest.size() && *end != ' ')) {
    return std::nullopt;
  }
  return links;
}

SftpResult<std::optional<ReplaceDestination>> replace_destination(SftpClient& sftp, const std::string& target) {
  ReplaceDestination d;
  d.path = target;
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
  d.uid = st->uid;
  d.gid = st->gid;
  d.links = link_count(sftp, d.path);
  return d;
}

std::string hidden_temporary_beside(const std::string& target, const std::string& suffix) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string tail = "." + fmt::format("{:016x}", rng()) + suffix;
  // Any name the folder takes must be writable, so the temporary one may
  // not be longer: the random part keeps it unique, the dot hidden, and the
  // name is cut to what room is left.
  const size_t room = kRemoteNameMaxBytes - std::min(kRemoteNameMaxBytes, 1 + tail.size());
  return dir + "." + std::string(utf8_prefix(path_file_name(target), room)) + tail;
}

std::expected<void, ReplaceFailure> replace_remote_file(SftpClient& sftp, const std::string& temp,
                                                        const std::string& path, bool exists) {
  auto posix = posix_rename(sftp, temp, path);
  if (posix) return {};
  // Any refusal of the server's (the extension unknown to it, or refused for
  // a reason of its own) leaves the plain RENAME to try; a failed channel
  // leaves nothing to try.
  if (!posix.error().status) return std::unexpected(ReplaceFailure{posix.error()});
  auto plain = sftp.rename(temp, path);
  if (plain) return {};
  if (!exists || !plain.error().status) return std::unexpected(ReplaceFailure{plain.error()});
  if (auto removed = sftp.remove(path); !removed) {
    if (removed.error().status) return std::unexpected(ReplaceFailure{removed.error()});
    // No answer: the old file may be gone already, so the temporary file
    // may be the only copy of the content and is never removed.
    return std::unexpected(ReplaceFailure{removed.error(), true});
  }
  auto again = sftp.rename(temp, path);
  if (again) return {};
  // The old file is gone: the temporary file is the only copy of the content.
  SftpError kept{again.error().text + texts::kNewContentKeptAt + temp, again.error().status};
  return std::unexpected(ReplaceFailure{std::move(kept), true});
}

}  // namespace orvane::remote_fs
