/*
 * Reads `cfg` as raw JSON first and decodes it separately, so that the decoder's error can be
 * stripped of the found value before it is returned.
 */
#include "remote_fs/cfg_arg.h"

#include "util/json_decode.h"

namespace orvane::remote_fs {

std::expected<RemoteConfig, std::string> read_cfg_arg(const CommandContext& c) {
  auto raw = c.args.required<JsonAsWritten>("cfg");
  if (!raw) return std::unexpected(raw.error());
  auto cfg = RemoteConfig::from_json_value(raw->value);
  if (!cfg) return std::unexpected(invalid_args_text("cfg", c.call.name, without_found_value(cfg.error())));
  return std::move(*cfg);
}

}  // namespace orvane::remote_fs
