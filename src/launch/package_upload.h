#pragma once
// Copies one local package file to the remote machine over SCP on the
// deployment's blocking session, with percentage progress lines, and names
// packages by their file name.
//
// Threading: runs on the caller's thread with the caller's session, which it
// uses alone for the length of the upload.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/host.h"
#include "ssh/blocking_session.h"

namespace orvane::launch {

// Sends `local` to `remote_path` (mode 0644) with SCP: the remote side runs
// "scp -t <path>" on an exec channel of its own. The file is read in pieces
// of at most 1 MiB into one reused buffer, so a package of any size never
// sits whole in memory. After a piece, when at least 25 MiB have gone since
// the last line (and after the first piece), emits (not logged) "上传远端安装包
// {}%..."; an empty file gives no line. Errors: I/O error for the local file
// and for a failed write to the channel; blocking-SSH error for opening the
// channel and starting scp, for the remote scp's refusal (texts::kScpRefused
// and its message), for text the remote shell printed before scp began
// (texts::kScpShellPrinted, its first bytes quoted, and
// texts::kScpShellPrintedHint), for the end of file and close, and for a
// remote scp that ends early or reports a failure (texts::kScpFailed, its
// status and text; texts::kScpKilledBySignal and the signal's name for one
// killed), and for one that answers before the end of the data
// (texts::kScpAnsweredEarly, the bytes sent by then and what it wrote): its
// file cannot be whole. One that ends while the data is still going out is
// reported as soon as its end reaches the channel, though the channel's
// window stays shut. At most 64 KiB of what the remote side writes go into
// an error text; the rest is read and dropped, so that no amount of it
// hides its end. Each step waits on the socket for the remote side (a remote
// scp slow to start or to finish) while keepalives go out, and fails once
// neither the server's host has taken bytes of ours nor the server has shown
// progress on the channel (a window adjustment, data, its end) for the
// session's I/O time-out, or once the server leaves keepalives unanswered:
// an I/O error naming what the step waited for (ssh::server_stopped_answering;
// a refusal's message line gets one I/O time-out in all). A stalled link
// fails within those bounds too, and the session's stop token ends the
// upload at once.
std::expected<void, DesktopError> upload_package(ssh::BlockingSshSession& session, const std::filesystem::path& local,
                                                 std::string_view remote_path, Host& host);

// The percentage of an upload line: sent × 100 ÷ size (the product
// saturating), at most 100; nothing for an empty file.
std::optional<uint64_t> upload_percent(uint64_t sent, uint64_t size);

// The file name of a package path, the name under which it is stored
// remotely; "release package path is invalid" when the path has no final name
// (it is empty, a root, or ends in "..") or the name is not valid UTF-8.
std::expected<std::string, DesktopError> release_path_str(const std::filesystem::path& local);

}  // namespace orvane::launch
