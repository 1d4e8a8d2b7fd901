/*
 * Copies one file between the server and this desktop over an SFTP session that each call opens
 * for itself. A download looks at the remote entry, opens it, fills a local part file piece by
 * piece and gives that file its final name as the last step that can fail. An upload checks the
 * local file before it connects, then hands write_remote_file_staged a callback that pulls the
 * content one buffer at a time. Both return the path where the file ended up and its byte count,
 * and both turn a failed step into a DesktopError.
 */
#include "remote_fs/desktop_fs_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>

#include "core/desktop_log.h"
#include "launch/downloads_names.h"
#include "remote_fs/desktop_fs_paths.h"
#include "remote_fs/desktop_fs_session.h"
#include "remote_fs/desktop_fs_staged_write.h"
#include "remote_fs/desktop_fs_texts.h"
#include "remote_fs/texts.h"
#include "ssh/keys.h"
#include "ssh/text_util.h"
#include "util/unique_fd.h"
#include "util/utf8.h"

namespace orvane::remote_fs {
namespace {

namespace dt = desktop_fs_texts;
namespace fs = std::filesystem;

// The copy buffer of an upload.
constexpr size_t kCopyBufferBytes = 8192;

std::string os_text(int err) { return DesktopError::io(err).text(); }

// The last piece of a remote path that is not empty, cleaned for the desktop.
std::string download_name(const std::string& remote) {
  // For "/srv/log/" the pieces found are "srv" and then "log"; the slash at the end adds an empty
  // piece, which leaves `last` alone. When no slash remains, find gives npos and min turns it into
  // the size, so the final piece is taken and i moves past the end, which stops the loop.
  std::string last;
  size_t i = 0;
  while (i <= remote.size()) {
    const size_t slash = std::min(remote.find('/', i), remote.size());
    if (slash > i) last = remote.substr(i, slash - i);
    i = slash + 1;
  }
  if (last.empty()) return dt::kDefaultDownloadName;
  return launch::download_file_name(last);
}

// Repeats ::write until all of `data` is taken, since one call may accept just a part. `err` is
// set on failure alone, so read it after a false result. Empty data succeeds without a system
// call.
bool write_all(int fd, std::string_view data, int& err) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so it is reported as a full disk instead of
      // being retried forever.
      err = n < 0 ? errno : ENOSPC;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::expected<SavedFile, DesktopError> desktop_fs_download(const DesktopFsRequest& req, std::stop_token stop) {
  desktop_log(fmt::format(dt::kLogDownload, req.cfg.value.host, req.path));
  auto session = open_desktop_fs_session(req.cfg.value, stop);
  if (!session) return std::unexpected(session.error());
  SftpClient& sftp = *session->sftp;
  auto remote = expand_home_path(req.path, session->home);
  if (!remote) return std::unexpected(remote.error());

  auto st = sftp.stat(*remote);
  if (!st) return std::unexpected(desktop_fs_error_text(*remote, st.error()));
  if (is_directory(*st)) {
    close_desktop_fs_session(*session);
    return std::unexpected(DesktopError::message(dt::kDownloadDir));
  }
  if (is_special_file(*st)) {
    close_desktop_fs_session(*session);
    return std::unexpected(DesktopError::message(dt::kDownloadNotRegular));
  }

  const std::string name = download_name(*remote);
  const auto dir = launch::download_dir();
  if (!dir) return std::unexpected(DesktopError::message(dt::kNoDownloadFolder));
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::unexpected(DesktopError::io(ec));

  // The remote file is opened before the local part file is created, so a refused open leaves
  // nothing in the download folder.
  auto handle = sftp.open_file(*remote, sftp::kOpenRead);
  if (!handle) return std::unexpected(desktop_fs_error_text(*remote, handle.error()));
  auto part = launch::create_download_part(*dir, name);
  if (!part) return std::unexpected(DesktopError::message(dt::kCreateTempFailed + os_text(part.error().error.value())));

  // A failure from here on leaves the temporary file with what was written
  // (it never takes the final name), as a partial download does.
  uint64_t bytes = 0;
  for (;;) {
    // Kept for the round because the reply's length is checked against it below.
    const uint32_t asked = sftp.read_chunk();
    auto data = sftp.read(*handle, bytes, asked);
    if (!data) {
      return std::unexpected(DesktopError::message(dt::kDownloadWriteFailed + *remote + ": " + data.error().text));
    }
    if (!*data) break;
    if ((*data)->empty()) {
      // The end only from the size the file had when it was looked at: an
      // empty reply before it would otherwise be asked again forever.
      if (bytes < st->size.value_or(0)) {
        return std::unexpected(
            DesktopError::message(dt::kDownloadWriteFailed + *remote + ": " + texts::kEmptyReadBeforeEnd));
      }
      // Without a size attribute value_or(0) makes the test above false, so the first empty reply
      // counts as the end.
      break;
    }
    // A server that sends more than asked for does not get to repeat bytes.
    if ((*data)->size() > asked) (*data)->resize(asked);
    int err = 0;
    if (!write_all(part->fd.get(), **data, err)) {
      return std::unexpected(DesktopError::message(dt::kDownloadWriteFailed + os_text(err)));
    }
    // Serves as the next read offset as well as the reported total. A reply shorter than asked
    // therefore needs no special case: after 10000 bytes of a larger request, the next read starts
    // at offset 10000. It must grow by the trimmed size, or the file would get a gap.
    bytes += (*data)->size();
  }
  // Flushing comes before the rename, so a disk error reported here still keeps the final name
  // from appearing.
  if (::fsync(part->fd.get()) != 0) return std::unexpected(DesktopError::message(dt::kDownloadFlushFailed + os_text(errno)));
  if (auto closed = sftp.close(*handle); !closed) {
    return std::unexpected(DesktopError::message(dt::kRemoteCloseFailed + *remote + ": " + closed.error().text));
  }
  part->fd.reset();
  auto final_path = launch::commit_download_part(*part);
  if (!final_path) return std::unexpected(DesktopError::io(final_path.error()));
  close_desktop_fs_session(*session);
  return SavedFile{final_path->string(), bytes};
}

std::expected<SavedFile, DesktopError> desktop_fs_upload(const DesktopFsUploadRequest& req, std::stop_token stop) {
  desktop_log(fmt::format(dt::kLogUpload, req.cfg.value.host, req.local_path, req.remote_dir));
  const fs::path local = ssh::expand_local_tilde(req.local_path);

  // Filled twice: here from the path, to refuse a wrong file before any connection is made, and
  // later from the open descriptor.
  struct stat st {};
  if (::stat(local.c_str(), &st) != 0) {
    return std::unexpected(DesktopError::message(dt::kLocalReadFailed + local.string() + ": " + os_text(errno)));
  }
  // Folders, FIFOs, devices and sockets alike: only a regular file is read.
  if (!S_ISREG(st.st_mode)) return std::unexpected(DesktopError::message(dt::kUploadOnlyFiles));
  const std::string local_name = local.filename().string();
  // The local name has to pass even when req.remote_name is about to replace it.
  if (local_name.empty() || !is_valid_utf8(local_name)) {
    return std::unexpected(DesktopError::message(dt::kLocalNameUnknown));
  }
  std::string remote_name = local_name;
  if (req.remote_name) {
    const std::string_view trimmed = ssh::trim_unicode(*req.remote_name);
    // A remote name of nothing but white space counts as not given, and the local name stays.
    if (!trimmed.empty()) remote_name = std::string(trimmed);
  }

  auto session = open_desktop_fs_session(req.cfg.value, stop);
  if (!session) return std::unexpected(session.error());
  auto dir = expand_home_path(req.remote_dir, session->home);
  if (!dir) return std::unexpected(dir.error());
  auto remote = join_child_name(*dir, remote_name);
  if (!remote) return std::unexpected(remote.error());

  // Opened without waiting and checked again once open, in case the entry
  // was swapped for a FIFO or a device after the first look.
  UniqueFd fd(::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::unexpected(DesktopError::message(dt::kLocalOpenFailed + os_text(errno)));
  // Asks the descriptor, not the path, so the answer holds for the very file that the reads below
  // use.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(DesktopError::message(dt::kLocalOpenFailed + os_text(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(DesktopError::message(dt::kUploadOnlyFiles));

  char buffer[kCopyBufferBytes];
  // Each call overwrites `buffer`, so a returned view is good until the next call. At the end of
  // the file read gives 0 and the view is empty. The lambda holds fd and buffer by reference, so
  // it must not outlive this function.
  const ContentSource source = [&]() -> std::expected<std::string_view, std::string> {
    for (;;) {
      const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(os_text(errno));
      return std::string_view(buffer, static_cast<size_t>(n));
    }
  };
  auto written = write_remote_file_staged(*session, *remote, source,
                                          {dt::kUploadWriteFailed, dt::kRemoteFlushFailed, dt::kRemoteCloseFailed},
                                          req.cfg.value, stop);
  if (!written) return std::unexpected(written.error());
  close_desktop_fs_session(*session);
  // The path is the expanded one, and the count is what the writer reports, not the size that stat
  // saw earlier.
  return SavedFile{*remote, *written};
}

}  // namespace orvane::remote_fs
