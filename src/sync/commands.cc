#include "sync/commands.h"

#include <fmt/format.h>

#include "core/blocking.h"
#include "core/desktop_log.h"
#include "sync/ssh_host_sync.h"
#include "sync/sync_api.h"
#include "sync/sync_api_base.h"
#include "sync/texts.h"
#include "util/try.h"

namespace orvane::sync {
namespace {

// The two arguments both sync API commands open with.
std::expected<SyncApiCall, std::string> read_method_and_path(const ArgReader& args) {
  SyncApiCall call;
  ORV_TRY(method, args.required<std::string>("method"));
  ORV_TRY(path, args.required<std::string>("path"));
  call.method = std::move(method);
  call.path = std::move(path);
  return call;
}

}  // namespace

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

  // Both wait on the sync server for up to a minute: beside the serial
  // worker, so terminal keystrokes and cancels are not held up behind them.
  table.add("sync_api_request", CommandKind::Parallel, [](CommandContext& c) -> Reply {
    // Arguments in the order the bridge checks them.
    ORV_TRY(call, read_method_and_path(c.args));
    ORV_TRY(body, c.args.optional<Json>("body"));
    ORV_TRY(token, c.args.optional<std::string>("accessToken"));
    // Read once as a map for the bridge's type check, once as JSON to keep
    // the caller's order.
    ORV_TRY(checked_headers, (c.args.optional<std::map<std::string, std::string>>("headers")));
    ORV_TRY(headers, c.args.optional<Json>("headers"));
    call.body = std::move(body);
    call.access_token = std::move(token);
    if (checked_headers && headers) {
      for (const auto& [name, value] : headers->items()) call.headers.emplace_back(name, value.get<std::string>());
    }
    return sync_api_request(sync_api_base(), call, {}, c.stop);
  });

  table.add("sync_api_download", CommandKind::Parallel, [](CommandContext& c) -> Reply {
    ORV_TRY(call, read_method_and_path(c.args));
    ORV_TRY(token, c.args.optional<std::string>("accessToken"));
    call.access_token = std::move(token);
    return sync_api_download(sync_api_base(), call, {}, c.stop);
  });
}

}  // namespace orvane::sync
