#include "remote_fs/remote_write.h"

#include <optional>

#include "remote_fs/desktop_fs_session.h"

namespace orvane::remote_fs {
namespace {

using WriteStep = RemoteWriteError::Step;

std::unexpected<RemoteWriteError> failed(WriteStep step, SftpError cause,
                                         std::optional<std::string> temporary_left = std::nullopt) {
  return std::unexpected(RemoteWriteError{step, std::move(cause), std::move(temporary_left)});
}

// A failure without a status reply is the channel's own: what the request
// asked for may have been done without an answer arriving.
bool unanswered(const SftpError& e) { return !e.status.has_value(); }

// The temporary file, open and owned like the target; nullopt, with nothing
// left behind, where the folder refuses it or the owner and group cannot be
// given (SETSTAT succeeds there exactly where it is needed: as root, or for
// a group of the writer's own).
SftpResult<std::optional<std::string>> open_temporary(SftpClient& sftp, const ReplaceDestination& dest,
                                                      const std::string& temp) {
  sftp::Attrs attrs;
  attrs.permissions = dest.permissions;
  auto handle = sftp.open_file(temp, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, attrs);
  if (!handle) {
    if (dest.exists && handle.error().status == sftp::kFxPermissionDenied) return std::optional<std::string>();
    return std::unexpected(handle.error());
  }
  if (dest.exists && dest.uid && dest.gid) {
    sftp::Attrs owner;
    owner.uid = dest.uid;
    owner.gid = dest.gid;
    if (!sftp.setstat(temp, owner)) {
      (void)sftp.close(*handle);
      (void)sftp.remove(temp);
      return std::optional<std::string>();
    }
  }
  return std::optional(std::move(*handle));
}

}  // namespace

std::expected<uint64_t, RemoteWriteError> write_remote_file(SftpClient& sftp, const ReplaceDestination& dest,
                                                            const std::string& temp_suffix,
                                                            const ContentWriter& write) {
  std::optional<std::string> temp;
  // The temporary name asked for, created or not: a channel that fails
  // before it is answered, or before a refused one is removed, may leave it.
  std::optional<std::string> tried;
  auto open_failed = [&](SftpError cause) {
    std::optional<std::string> left = unanswered(cause) ? tried : std::nullopt;
    return failed(WriteStep::kOpen, std::move(cause), std::move(left));
  };
  std::string handle;
  if (!dest.exists || dest.links <= 1) {
    tried = hidden_temporary_beside(dest.path, temp_suffix);
    auto opened = open_temporary(sftp, dest, *tried);
    if (!opened) return open_failed(opened.error());
    if (*opened) {
      temp = tried;
      handle = std::move(**opened);
    }
  }
  if (!temp) {
    auto opened = sftp.open_file(dest.path, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
    if (!opened) return open_failed(opened.error());
    handle = std::move(*opened);
  }

  // Every failure from here on takes a temporary file away again, so the
  // target keeps its old content.
  bool handle_open = true;
  auto abandon = [&](WriteStep step, SftpError cause) {
    if (handle_open) (void)sftp.close(handle);
    std::optional<std::string> left;
    if (temp) {
      if (auto removed = sftp.remove(*temp); !removed && unanswered(removed.error())) left = temp;
    }
    return failed(step, std::move(cause), std::move(left));
  };
  auto written = write(sftp, handle);
  if (!written) return abandon(WriteStep::kContent, SftpError{written.error(), std::nullopt});
  if (auto f = flush_remote_file(sftp, handle); !f) return abandon(WriteStep::kFlush, f.error());
  handle_open = false;
  if (auto c = sftp.close(handle); !c) return abandon(WriteStep::kClose, c.error());
  if (!temp) return *written;

  // The server's umask may have narrowed the bits asked for at OPEN, and
  // giving the file away cleared its set-id bits.
  if (dest.permissions) {
    sftp::Attrs exact;
    exact.permissions = dest.permissions;
    (void)sftp.setstat(*temp, exact);
  }
  if (auto r = replace_remote_file(sftp, *temp, dest.path, dest.exists); !r) {
    if (r.error().temporary_kept) return failed(WriteStep::kReplace, r.error().error);
    return abandon(WriteStep::kReplace, r.error().error);
  }
  return *written;
}

}  // namespace orvane::remote_fs
