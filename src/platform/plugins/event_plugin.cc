/*
 * Lets a page subscribe to named events and end the subscription again. Both commands key it by
 * the calling window's label, the event name and a number, and each outcome, failed arguments
 * included, leaves through one call.respond.
 */
#include "platform/bridge.h"
#include "platform/gtk_host.h"
#include "platform/plugins/plugins.h"
#include "util/try.h"

namespace orvane::platform {

void add_event_plugin(Bridge& bridge, GtkHost& host) {
  bridge.add_plugin_command("plugin:event|listen", [&host](Call call) {
    ArgReader args(call, host);
    auto reply = [&]() -> Reply {
      ORV_TRY(event, args.required<std::string>("event"));
      ORV_TRY(handler, args.required<uint64_t>("handler"));
      // Events that waited for a listener are delivered right after the
      // registration, oldest first.
      for (const auto& delivery : host.events().listen(call.window_label, event, handler)) host.deliver(delivery);
      // The answer is the number the page sent, not a new one; waiting events reach host.deliver
      // before it goes out.
      return Json(handler);
    }();
    call.respond(std::move(reply));
  });

  bridge.add_plugin_command("plugin:event|unlisten", [&host](Call call) {
    ArgReader args(call, host);
    auto reply = [&]() -> Reply {
      ORV_TRY(event, args.required<std::string>("event"));
      ORV_TRY(id, args.required<uint64_t>("eventId"));
      host.events().unlisten(call.window_label, event, id);
      return Json(nullptr);
    }();
    call.respond(std::move(reply));
  });
}

}  // namespace orvane::platform
