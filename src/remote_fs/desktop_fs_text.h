#pragma once
// desktop_fs_list, desktop_fs_read_text and desktop_fs_write_text: each call
// writes its desktop.log line, opens its own SFTP session, does one piece of
// work and lets the session go. Blocking; run as tasks of the task pool, any
// number at once (they share nothing).
#include <cstdint>
#include <expected>
#include <stop_token>

#include "core/desktop_error.h"
#include "remote_fs/desktop_fs_records.h"

namespace orvane::remote_fs {

// The largest file desktop_fs_read_text answers (2 MiB).
inline constexpr uint64_t kTextLimitBytes = 2 * 1024 * 1024;

// Lists a folder ("~" expanded, the server's canonical path where REALPATH
// answers), directories first, then by lower-cased name.
std::expected<DesktopFsListing, DesktopError> desktop_fs_list(const DesktopFsRequest& req, std::stop_token stop = {});

// Reads a whole UTF-8 text file of at most kTextLimitBytes; a larger one (by
// its size attribute or by what the server actually sends) is refused, and a
// FIFO, device or socket is never opened.
std::expected<DesktopFsTextFile, DesktopError> desktop_fs_read_text(const DesktopFsRequest& req, std::stop_token stop = {});

// Replaces the file's content with `content` through a temporary file beside
// it (write_remote_file_staged): a failure leaves the old content.
std::expected<void, DesktopError> desktop_fs_write_text(const DesktopFsWriteRequest& req, std::stop_token stop = {});

}  // namespace orvane::remote_fs
