/*
 * Holds the session handling and the raw SFTP requests that the commands share. Both OpenSSH
 * extensions are sent through one helper, which waits for the answer with the request's id and has
 * status_reply turn it into a result.
 */
#include "remote_fs/desktop_fs_session.h"

namespace orvane::remote_fs {
namespace {

constexpr char kFsyncExtension[] = "fsync@openssh.com";
constexpr char kPosixRenameExtension[] = "posix-rename@openssh.com";

SftpResult<void> extended(SftpClient& sftp, std::string_view name,
                          const std::function<void(sftp::Writer&)>& fields) {
  // The extension's name comes first in the request; `fields` then appends the data belonging to
  // that extension, in the order the server reads it.
  auto id = sftp.send(sftp::kExtended, [&](sftp::Writer& w) {
    w.str(name);
    fields(w);
  });
  if (!id) return std::unexpected(id.error());
  return status_reply(sftp.await(*id), "malformed status reply");
}

}  // namespace

SftpResult<void> status_reply(SftpResult<sftp::Packet> reply, std::string_view malformed) {
  if (!reply) return std::unexpected(reply.error());
  if (reply->type != sftp::kStatus) return std::unexpected(SftpError{"Unexpected packet", std::nullopt});
  sftp::Reader r(reply->payload);
  // Steps over the request id, which stands before the status code.
  r.u32();
  const auto code = r.u32();
  if (!code) return std::unexpected(SftpError{std::string(malformed), std::nullopt});
  if (*code == sftp::kFxOk) return {};
  // A status without a readable message still counts as the server's error, with an empty text.
  return std::unexpected(status_error(*code, r.str().value_or("")));
}

std::expected<SftpSessionContext, DesktopError> open_desktop_fs_session(const RemoteConfig& cfg,
                                                                        std::stop_token stop) {
  return open_sftp_session(cfg, std::move(stop));
}

void close_desktop_fs_session(SftpSessionContext& session) {
  // A context without a client has nothing to close.
  if (session.sftp) session.sftp->close_session();
}

DesktopError desktop_fs_error_text(std::string_view path, const SftpError& error) {
  return DesktopError::other(std::string(path) + ": " + error.text);
}

// An error without a status, such as a lost link, is not "no such file"; desktop_fs_rename relies
// on this to stop.
bool is_no_such_file(const SftpError& error) { return error.status && *error.status == sftp::kFxNoSuchFile; }

SftpResult<void> flush_remote_file(SftpClient& sftp, std::string_view handle) {
  // Success is reported without sending anything when the extension is not offered.
  if (!sftp.server().fsync) return {};
  return extended(sftp, kFsyncExtension, [&](sftp::Writer& w) { w.str(handle); });
}

SftpResult<void> posix_rename(SftpClient& sftp, std::string_view from, std::string_view to) {
  // The old path must be written before the new one.
  return extended(sftp, kPosixRenameExtension, [&](sftp::Writer& w) { w.str(from).str(to); });
}

}  // namespace orvane::remote_fs
