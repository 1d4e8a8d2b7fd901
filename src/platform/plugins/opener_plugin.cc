/*
 * Hands an address from a page to the desktop, but only once opener_url_allowed accepts it. A
 * refused address is answered with an error and never reaches host.open_external.
 */
#include "manifest/permissions.h"
#include "platform/bridge.h"
#include "platform/gtk_host.h"
#include "platform/platform_texts.h"
#include "platform/plugins/plugins.h"
#include "util/try.h"

namespace orvane::platform {

void add_opener_plugin(Bridge& bridge, GtkHost& host) {
  bridge.add_plugin_command("plugin:opener|open_url", [&host](Call call) {
    ArgReader args(call, host);
    auto reply = [&]() -> Reply {
      ORV_TRY(url, args.required<std::string>("url"));
      if (!opener_url_allowed(url)) return std::unexpected(texts::url_not_allowed(url));
      return to_reply(host.open_external(url));
    }();
    call.respond(std::move(reply));
  });
}

}  // namespace orvane::platform
