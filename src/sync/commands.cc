#include "sync/commands.h"

#include <fmt/format.h>

#include "core/blocking.h"
#include "core/desktop_log.h"
#include "sync/ssh_host_sync.h"
#include "sync/texts.h"
#include "util/try.h"

namespace orvane::sync {

void register_commands(CommandTable& table) {
  table.add("sync_orvane_ssh_profiles", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(base_url, c.args.required<std::string>("baseUrl"));
    ORV_TRY(profiles, c.args.required<std::vector<DesktopSshProfile>>("profiles"));
    desktop_log(fmt::format(fmt::runtime(texts::kCommandLog), redact_url_for_log(base_url)));
    Host& host = c.host;
    auto summary = run_stoppable(c.state.workers.threads, texts::kSyncThreadName, texts::kTaskFailed,
                                 [&](std::stop_token stop) {
                                   return sync_ssh_profiles_task(host, base_url, profiles, stop);
                                 });
    return to_reply(std::move(summary), summary_to_json);
  });
}

}  // namespace orvane::sync
