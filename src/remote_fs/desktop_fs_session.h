#pragma once
// The frame every desktop_fs command shares: its one SFTP session (opened per
// call, released when the call ends), the error of a failed SFTP request, the
// two OpenSSH extensions the commands use, and the file-type tests.
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "remote_fs/sftp_client.h"
#include "remote_fs/sftp_session.h"

namespace orvane::remote_fs {

// Opens the call's session (open_sftp_session); its errors unchanged. A stop
// request (the program shutting down) ends the connection at once, and the
// call then fails with the connection's end reason.
std::expected<SftpSessionContext, DesktopError> open_desktop_fs_session(const RemoteConfig& cfg,
                                                                        std::stop_token stop = {});

// The orderly end of the SFTP session; its outcome is ignored.
void close_desktop_fs_session(SftpSessionContext& session);

// The command error of a failed SFTP request on `path`: "<path>: " and the
// client's text.
DesktopError desktop_fs_error_text(std::string_view path, const SftpError& error);

// True when the error is the server's "No such file" status.
bool is_no_such_file(const SftpError& error);

// A reply that must be a STATUS: success for OK, the server's status as the
// error otherwise; `malformed` is the error text of a status without a code.
SftpResult<void> status_reply(SftpResult<sftp::Packet> reply, std::string_view malformed);

// fsync@openssh.com for an open handle when the server offers it (nothing to
// do otherwise: every WRITE was already answered).
SftpResult<void> flush_remote_file(SftpClient& sftp, std::string_view handle);

// posix-rename@openssh.com: renames over an existing target in one step.
// Fails with the server's status "Operation unsupported" where it is not
// offered.
SftpResult<void> posix_rename(SftpClient& sftp, std::string_view from, std::string_view to);

// The POSIX file type of the permissions attribute (0 when absent).
inline uint32_t file_type_bits(const sftp::Attrs& attrs) { return attrs.permissions ? *attrs.permissions & 0xF000 : 0; }
inline bool is_directory(const sftp::Attrs& attrs) { return file_type_bits(attrs) == 0x4000; }
inline bool is_symlink(const sftp::Attrs& attrs) { return file_type_bits(attrs) == 0xA000; }
// A FIFO, a device or a socket: opening one on the server may wait forever
// (a FIFO without a writer) or act on hardware, so the commands never do.
inline bool is_special_file(const sftp::Attrs& attrs) {
  const uint32_t t = file_type_bits(attrs);
  return t == 0x1000 || t == 0x2000 || t == 0x6000 || t == 0xC000;
}

}  // namespace orvane::remote_fs
