#pragma once
// remote_fs_image_thumbnail (asynchronous): a cached thumbnail made by
// make_remote_thumbnail as a read job.
#include "core/command.h"

namespace orvane::remote_fs {

void register_thumbnail_commands(CommandTable& table);

}  // namespace orvane::remote_fs
