#pragma once
// The read side of the remote file browser: remote_fs_cancel (synchronous),
// remote_fs_stat, remote_fs_list_v2, remote_fs_read_head and
// remote_fs_invalidate_cache (asynchronous), remote_fs_filetype (synchronous).
// Each job-running command registers its cancelTokenId for its whole call,
// answers from its cache when it can, else runs its operation as a read job,
// stores a success and releases the registration before it replies. None of
// them writes to desktop.log.
#include <cstdint>
#include <string>

#include "core/command.h"
#include "remote_fs/cache.h"
#include "remote_fs/records.h"

namespace orvane::remote_fs {

void register_read_commands(CommandTable& table);

// Whether a cached head answers a request for `max_bytes`: its base64 text is
// at least as long as that of `max_bytes` bytes.
bool cached_head_serves(const RemoteFsHead& head, uint32_t max_bytes);

}  // namespace orvane::remote_fs
