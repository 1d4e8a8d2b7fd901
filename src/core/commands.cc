#include "core/commands.h"

#include "core/desktop_config.h"
#include "core/desktop_log.h"
#include "core/remote_config.h"
#include "core/secrets.h"
#include "util/try.h"

namespace orvane::core {

void register_commands(CommandTable& table) {
  table.add("write_desktop_log", CommandKind::Log, [](CommandContext& c) -> Reply {
    ORV_TRY(kind, c.args.required<std::string>("kind"));
    ORV_TRY(message, c.args.required<std::string>("message"));
    write_desktop_log(kind, message);
    return Json(nullptr);
  });

  table.add("desktop_log_file", CommandKind::Sync, [](CommandContext&) -> Reply { return Json(desktop_log_file()); });

  table.add("load_desktop_config", CommandKind::Sync, [](CommandContext&) -> Reply {
    return to_reply(load_desktop_config(), [](const std::optional<RemoteConfig>& cfg) {
      return cfg ? remote_config_to_json(*cfg) : Json(nullptr);
    });
  });

  table.add("save_desktop_config", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(cfg, c.args.required<RemoteConfig>("cfg"));
    return to_reply(save_desktop_config(cfg));
  });

  // The credential store may take as long as it likes to answer (an unlock
  // prompt waits for the user): its calls keep their order on a worker of
  // their own, and the shutdown cancels the one running.
  table.add("secret_get", CommandKind::Keyring, [](CommandContext& c) -> Reply {
    ORV_TRY(key, c.args.required<std::string>("key"));
    ORV_TRY(value, secret_get(key, c.stop));
    return value ? Json(*value) : Json(nullptr);
  });

  table.add("secret_set", CommandKind::Keyring, [](CommandContext& c) -> Reply {
    ORV_TRY(key, c.args.required<std::string>("key"));
    ORV_TRY(value, c.args.required<std::string>("value"));
    return to_reply(secret_set(key, value, c.stop));
  });

  table.add("secret_del", CommandKind::Keyring, [](CommandContext& c) -> Reply {
    ORV_TRY(key, c.args.required<std::string>("key"));
    return to_reply(secret_del(key, c.stop));
  });
}

}  // namespace orvane::core
