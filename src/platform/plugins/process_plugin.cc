#include "platform/bridge.h"
#include "platform/gtk_host.h"
#include "platform/plugins/plugins.h"
#include "util/try.h"

namespace orvane::platform {

void add_process_plugin(Bridge& bridge, GtkHost& host) {
  // Neither answers on success: the process ends or is replaced first.
  bridge.add_plugin_command("plugin:process|exit", [&host](Call call) {
    ArgReader args(call, host);
    auto code = args.optional<int64_t>("code");
    if (!code) {
      call.respond(std::unexpected(code.error()));
      return;
    }
    host.exit(static_cast<int>(code->value_or(0)));
  });

  bridge.add_plugin_command("plugin:process|restart", [&host](Call) { host.restart(); });
}

}  // namespace orvane::platform
