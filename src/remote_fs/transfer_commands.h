#pragma once
// The transfer commands: remote_fs_download, remote_fs_upload and
// remote_fs_delete (asynchronous; each runs one transfer job and sends its
// progress records on the call's onEvent channel).
#include "core/command.h"

namespace orvane::remote_fs {

void register_transfer_commands(CommandTable& table);

}  // namespace orvane::remote_fs
