#pragma once
// The `cfg` argument of the remote_fs commands. Its decoding errors keep the
// bridge's form but never show the value that was found: a password or key
// path passed in the wrong place must not come back in an error text.
#include <expected>
#include <string>

#include "core/command.h"
#include "core/remote_config.h"

namespace orvane::remote_fs {

// "invalid args `cfg` for command `<name>`: " and the decoder's text without
// the found value, when `cfg` is missing or not a RemoteConfig.
std::expected<RemoteConfig, std::string> read_cfg_arg(const CommandContext& c);

}  // namespace orvane::remote_fs
