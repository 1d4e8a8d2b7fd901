/*
 * Lists a remote folder, reads a remote text file and writes one, each as a blocking call with its
 * own session. Paths are expanded against the session's home before use. Reading is bounded and
 * checked step by step, by reported size, file type, bytes received and encoding, while writing
 * hands its content to write_remote_file_staged.
 */
#include "remote_fs/desktop_fs_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/desktop_log.h"
#include "remote_fs/desktop_fs_paths.h"
#include "remote_fs/desktop_fs_session.h"
#include "remote_fs/desktop_fs_staged_write.h"
#include "remote_fs/desktop_fs_texts.h"
#include "remote_fs/transfer_names.h"
#include "ssh/text_util.h"
#include "util/utf8.h"

namespace orvane::remote_fs {
namespace {

namespace dt = desktop_fs_texts;

DesktopFsEntry make_entry(const std::string& dir, const sftp::Name& n) {
  DesktopFsEntry e;
  // The root ends in a slash already: "/" and "etc" give "/etc", not "//etc".
  if (dir.ends_with('/')) {
    e.path = dir + n.filename;
  } else if (dir.empty()) {
    e.path = n.filename;
  } else {
    e.path = dir + "/" + n.filename;
  }
  e.name = ssh::trim_unicode(n.filename).empty() ? path_file_name(e.path) : n.filename;
  e.kind = std::string(desktop_fs_kind_name(n.attrs.permissions));
  // A size the server did not send shows as 0, whereas a missing time or mode stays absent and
  // becomes null in the reply.
  e.size = n.attrs.size.value_or(0);
  if (n.attrs.mtime) e.modified = *n.attrs.mtime;
  e.permissions = n.attrs.permissions;
  return e;
}

std::string utf8_fault_text(const Utf8Fault& f) {
  // With a length, the bytes at that index can never be valid; without one, the text stops inside
  // a character. For "abc" followed by the byte 0xFF the index is 3.
  if (f.error_len) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *f.error_len, f.valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", f.valid_up_to);
}

}  // namespace

std::expected<DesktopFsListing, DesktopError> desktop_fs_list(const DesktopFsRequest& req, std::stop_token stop) {
  desktop_log(fmt::format(dt::kLogList, req.cfg.value.host, req.path));
  auto session = open_desktop_fs_session(req.cfg.value, stop);
  if (!session) return std::unexpected(session.error());
  SftpClient& sftp = *session->sftp;
  auto dir = expand_home_path(req.path, session->home);
  if (!dir) return std::unexpected(dir.error());

  std::string path = *dir;
  // A failed REALPATH is not an error here: the expanded path is used, and OPENDIR reports what is
  // wrong with it. Otherwise the canonical path is the one shown, and the entries' paths are built
  // on it.
  if (auto real = sftp.realpath(*dir); real && !real->empty()) path = real->front().filename;

  auto handle = sftp.opendir(path);
  if (!handle) return std::unexpected(desktop_fs_error_text(path, handle.error()));
  std::vector<DesktopFsEntry> entries;
  for (;;) {
    auto batch = sftp.readdir(*handle);
    if (!batch) {
      (void)sftp.close(*handle);
      return std::unexpected(desktop_fs_error_text(path, batch.error()));
    }
    // A batch without a value marks the end of the folder; an empty list would just lead to the
    // next READDIR.
    if (!*batch) break;
    for (const auto& n : **batch) {
      // Also what no folder can hold ("a/b", "/etc", "", a NUL): a broken
      // or hostile server's name must not make a path outside the folder.
      if (!is_plain_local_name(n.filename)) continue;
      entries.push_back(make_entry(path, n));
    }
  }
  if (auto closed = sftp.close(*handle); !closed) return std::unexpected(desktop_fs_error_text(path, closed.error()));
  // Sorting waits until every batch is in, as the server may send names in any order.
  std::stable_sort(entries.begin(), entries.end(), compare_fs_entries);
  close_desktop_fs_session(*session);
  return DesktopFsListing{path, path_parent(path), std::move(entries)};
}

std::expected<DesktopFsTextFile, DesktopError> desktop_fs_read_text(const DesktopFsRequest& req, std::stop_token stop) {
  desktop_log(fmt::format(dt::kLogReadText, req.cfg.value.host, req.path));
  auto session = open_desktop_fs_session(req.cfg.value, stop);
  if (!session) return std::unexpected(session.error());
  SftpClient& sftp = *session->sftp;
  auto path = expand_home_path(req.path, session->home);
  if (!path) return std::unexpected(path.error());

  // STAT follows links, so the size and type judged below are those of the file a link points to.
  auto st = sftp.stat(*path);
  if (!st) return std::unexpected(desktop_fs_error_text(*path, st.error()));
  // A file known to be too large is refused before it is opened. One without a reported size
  // passes and is caught by the byte count later.
  if (st->size && *st->size > kTextLimitBytes) {
    close_desktop_fs_session(*session);
    return std::unexpected(DesktopError::message(dt::kTooLarge));
  }
  // This must come before the open, which could already block on a FIFO. A folder is not caught by
  // this test.
  if (is_special_file(*st)) return std::unexpected(DesktopError::message(dt::kNotRegularFile));

  auto handle = sftp.open_file(*path, sftp::kOpenRead);
  if (!handle) return std::unexpected(desktop_fs_error_text(*path, handle.error()));
  // One byte past the limit tells a file that grew (or reported no size)
  // from one that fits; nothing beyond that is ever read.
  auto bytes = sftp.read_prefix(*handle, kTextLimitBytes + 1, st->size.value_or(0));
  (void)sftp.close(*handle);
  // The read's outcome is looked at only after the handle is closed, so a failed read does not
  // leave it open.
  if (!bytes) return std::unexpected(DesktopError::other(*path + ": I/O: " + bytes.error().text));
  if (bytes->size() > kTextLimitBytes) return std::unexpected(DesktopError::message(dt::kTooLarge));
  // The whole content must be valid UTF-8, as it goes into a JSON text; the file is refused rather
  // than repaired.
  if (auto fault = find_utf8_fault(*bytes)) {
    return std::unexpected(DesktopError::message(dt::kNotUtf8 + utf8_fault_text(*fault)));
  }
  close_desktop_fs_session(*session);
  // The size is the one STAT reported, not the count of bytes read; the two differ when the file
  // changed in between or no size was sent.
  return DesktopFsTextFile{*path, std::move(*bytes), st->size.value_or(0), false};
}

std::expected<void, DesktopError> desktop_fs_write_text(const DesktopFsWriteRequest& req, std::stop_token stop) {
  // The content's length is logged, never the content.
  desktop_log(fmt::format(dt::kLogWriteText, req.cfg.value.host, req.path, req.content.size()));
  auto session = open_desktop_fs_session(req.cfg.value, stop);
  if (!session) return std::unexpected(session.error());
  auto path = expand_home_path(req.path, session->home);
  if (!path) return std::unexpected(path.error());

  // Makes the source give the content once and then an empty piece as the end. Empty content ends
  // the write on the first call, with 0 bytes written.
  bool sent = false;
  const ContentSource source = [&]() -> std::expected<std::string_view, std::string> {
    if (sent) return std::string_view();
    sent = true;
    // A view into the request, which the caller keeps alive until this blocking call returns.
    return std::string_view(req.content);
  };
  // The three texts fill StagedWriteTexts by position, so they must stay in the order write,
  // flush, close.
  auto written =
      write_remote_file_staged(*session, *path, source, {dt::kWriteFailed, dt::kFlushFailed, dt::kCloseFailed},
                               req.cfg.value, stop);
  if (!written) return std::unexpected(written.error());
  close_desktop_fs_session(*session);
  return {};
}

}  // namespace orvane::remote_fs
