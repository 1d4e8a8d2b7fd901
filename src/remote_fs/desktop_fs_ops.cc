/*
 * Creates, renames and deletes entries on a remote host over SFTP. A command writes its log line,
 * opens a session of its own, expands a leading "~" against that session's home, sends its request
 * and maps the reply to success or a DesktopError. Deleting adds a chain of refusals, from the
 * typed text to the server's canonical spelling, and they must all stay ahead of the removal.
 */
#include "remote_fs/desktop_fs_ops.h"

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "remote_fs/desktop_fs_paths.h"
#include "remote_fs/desktop_fs_session.h"
#include "remote_fs/desktop_fs_texts.h"
#include "ssh/text_util.h"

namespace orvane::remote_fs {
namespace {

namespace dt = desktop_fs_texts;

std::expected<void, DesktopError> sftp_outcome(std::string_view path, const SftpResult<void>& r) {
  if (!r) return std::unexpected(desktop_fs_error_text(path, r.error()));
  return {};
}

// The server's canonical path of the entry `path` names: its folder through
// REALPATH, then its own name, so a link is judged as the link it is (removing
// a link to the home is harmless) while "..", "." and "//" spellings of the
// home or the root are seen through. A path that ends in ".." is canonical
// as a whole.
SftpResult<std::string> canonical_entry(SftpClient& sftp, const std::string& path) {
  // Folding first means the last component is a real name: "/home/u/." becomes "/home/u", whose
  // name is "u" and not ".".
  const std::string normal = fold_remote_path(path);
  const std::string name = path_file_name(normal);
  auto canonical = [&](const std::string& p) -> SftpResult<std::string> {
    auto real = sftp.realpath(p);
    if (!real) return std::unexpected(real.error());
    // A reply without names leaves the path as it was asked, so the comparison still has a text to
    // work on.
    if (real->empty()) return p;
    return real->front().filename;
  };
  // These have no name of their own to keep apart from the folder, so the server resolves the
  // whole path.
  if (name == ".." || normal == "/" || normal == ".") return canonical(normal);
  // A bare name such as "docs" has no parent and is looked up in ".", the session's current
  // folder. For "/home/u/../u" the folder "/home/u/.." resolves to "/home", and the result is
  // "/home/u".
  const std::string folder = path_parent(normal).value_or(".");
  auto real_folder = canonical(folder);
  if (!real_folder) return real_folder;
  // A folder of "/" already brings the separator; adding another would give "//name", which no
  // longer has the plain form.
  if (real_folder->ends_with('/')) return *real_folder + name;
  return *real_folder + "/" + name;
}

}  // namespace

std::optional<DesktopError> delete_refusal_by_text(std::string_view path) {
  // White space goes first, as in check_remote_path, so " ~ " is refused here just as it would
  // later be expanded. A blank path folds to "." and is refused with the root's text.
  const std::string_view t = ssh::trim_unicode(path);
  const std::string normal = fold_remote_path(t);
  if (normal == "/" || normal == ".") return DesktopError::message(dt::kDeleteRoot);
  if (normal == "~") return DesktopError::message(dt::kDeleteHome);
  return std::nullopt;
}

std::optional<DesktopError> delete_refusal_resolved(std::string_view path, std::string_view home) {
  const std::string normal = fold_remote_path(ssh::trim_unicode(path));
  if (normal == "/" || normal == ".") return DesktopError::message(dt::kDeleteRoot);
  const std::string_view h = ssh::trim_unicode(home);
  // A blank home names no folder, so it takes no part in the comparison.
  if (!h.empty() && normal == fold_remote_path(h)) return DesktopError::message(dt::kDeleteHome);
  return std::nullopt;
}

std::expected<void, DesktopError> desktop_fs_mkdir(const DesktopFsRequest& req, std::string_view name,
                                                   std::stop_token stop) {
  desktop_log(fmt::format(dt::kLogMkdir, req.cfg.value.host, req.path, name));
  auto session = open_desktop_fs_session(req.cfg.value, stop);
  if (!session) return std::unexpected(session.error());
  auto parent = expand_home_path(req.path, session->home);
  if (!parent) return std::unexpected(parent.error());
  auto path = join_child_name(*parent, name);
  // A bad name is found after the connection is open but before any MKDIR is sent.
  if (!path) return std::unexpected(path.error());
  auto made = session->sftp->mkdir(*path);
  close_desktop_fs_session(*session);
  return sftp_outcome(*path, made);
}

std::expected<void, DesktopError> desktop_fs_rename(const DesktopFsMoveRequest& req, std::stop_token stop) {
  desktop_log(fmt::format(dt::kLogRename, req.cfg.value.host, req.from_path, req.to_path));
  auto session = open_desktop_fs_session(req.cfg.value, stop);
  if (!session) return std::unexpected(session.error());
  SftpClient& sftp = *session->sftp;
  auto from = expand_home_path(req.from_path, session->home);
  if (!from) return std::unexpected(from.error());
  auto to = expand_home_path(req.to_path, session->home);
  if (!to) return std::unexpected(to.error());

  // Protocol version 3 has no "do not replace" flag: look first. (OpenSSH's
  // own RENAME refuses an existing target too, closing the gap on its side.)
  auto existing = sftp.lstat(*to);
  // LSTAT does not follow links, so even a link whose target is gone counts as an existing entry.
  if (existing) {
    close_desktop_fs_session(*session);
    return std::unexpected(DesktopError::message(dt::kTargetExists + *to));
  }
  // Only "no such file" shows that the target is free. Any other failure, such as a denied lookup,
  // leaves that unknown and must stop the rename.
  if (!is_no_such_file(existing.error())) return std::unexpected(desktop_fs_error_text(*to, existing.error()));
  auto renamed = sftp.rename(*from, *to);
  close_desktop_fs_session(*session);
  return sftp_outcome(*from, renamed);
}

std::expected<void, DesktopError> desktop_fs_delete(const DesktopFsRequest& req, bool is_dir, std::stop_token stop) {
  desktop_log(fmt::format(dt::kLogDelete, req.cfg.value.host, req.path, is_dir ? "true" : "false"));
  if (auto refused = delete_refusal_by_text(req.path)) return std::unexpected(*refused);
  auto session = open_desktop_fs_session(req.cfg.value, stop);
  if (!session) return std::unexpected(session.error());
  SftpClient& sftp = *session->sftp;
  auto path = expand_home_path(req.path, session->home);
  if (!path) return std::unexpected(path.error());
  // Catches the home written out in full: with home "/home/u", the path "/home/u/" folds to the
  // same text.
  if (auto refused = delete_refusal_resolved(*path, session->home)) return std::unexpected(*refused);

  auto canonical = canonical_entry(sftp, *path);
  if (!canonical) return std::unexpected(desktop_fs_error_text(*path, canonical.error()));
  auto real_home = sftp.realpath(session->home);
  // When REALPATH gives nothing for the home, the session's own spelling stands in, so the check
  // below still runs.
  const std::string home = real_home && !real_home->empty() ? real_home->front().filename : session->home;
  if (auto refused = delete_refusal_resolved(*canonical, home)) return std::unexpected(*refused);
  // Both spellings of the home are needed when it is itself a link. If "/home/u" points to
  // "/data/u", the canonical entry "/data/u" matches the resolved home, while "/home/u" keeps its
  // own name and matches only the session's text.
  if (auto refused = delete_refusal_resolved(*canonical, session->home)) return std::unexpected(*refused);

  // The request carries the expanded path; the canonical one served only for the checks. The
  // caller's is_dir picks the request, without a look at what the entry is.
  auto removed = is_dir ? sftp.rmdir(*path) : sftp.remove(*path);
  close_desktop_fs_session(*session);
  return sftp_outcome(*path, removed);
}

}  // namespace orvane::remote_fs
