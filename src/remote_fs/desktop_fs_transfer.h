#pragma once
// desktop_fs_download and desktop_fs_upload: one file between the remote
// machine and the desktop, streamed in pieces (no whole file in memory, no
// size limit). Blocking; run as tasks of the task pool.
//
// Local safety: a download is written to a temporary file created exclusively
// in the Downloads folder (never through a link, never another download's)
// and renamed to a free name without replacing anything. An upload reads only
// a regular file, opened without waiting (a FIFO or device is refused). The
// remote side of an upload is written like desktop_fs_write_text
// (remote_write.h): through a temporary file beside the target, so a failure
// leaves an existing file as it was, or in place where a replace would lose
// the file's owner, group or other links.
#include <expected>
#include <stop_token>

#include "core/desktop_error.h"
#include "core/saved_file.h"
#include "remote_fs/desktop_fs_records.h"

namespace orvane::remote_fs {

std::expected<SavedFile, DesktopError> desktop_fs_download(const DesktopFsRequest& req, std::stop_token stop = {});
std::expected<SavedFile, DesktopError> desktop_fs_upload(const DesktopFsUploadRequest& req, std::stop_token stop = {});

}  // namespace orvane::remote_fs
