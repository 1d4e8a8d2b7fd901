/*
 * Binds four command names to the functions that do the work. Each handler reads its arguments
 * first, and a failed read ends the command through ORV_TRY with that error as the reply, before
 * any window is touched.
 */
#include "launch/remote_window_commands.h"

#include "launch/remote_window.h"
#include "launch/remote_window_nav.h"
#include "util/try.h"

namespace orvane::launch {

void register_remote_window_commands(CommandTable& table) {
  table.add("open_remote_window", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(req, c.args.required<RemoteWindowRequest>("req"));
    return to_reply(open_remote_window(c.host, req));
  });

  table.add("navigate_app_url", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(url, c.args.required<std::string>("url"));
    return to_reply(navigate_app_url(c.host, url));
  });

  table.add("return_to_manager", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(label, c.args.optional<std::string>("label"));
    // Read even when a label is given: return_to_manager logs it and falls back to it for a blank
    // label.
    ORV_TRY(current, c.args.window());
    return to_reply(return_to_manager(c.host, label, current));
  });

  table.add("open_external_url", CommandKind::Sync, [](CommandContext& c) -> Reply {
    ORV_TRY(url, c.args.required<std::string>("url"));
    return to_reply(open_external_url(c.host, url));
  });
}

}  // namespace orvane::launch
