/*
 * Fills a LocalProfileSync with two closures that capture nothing and decode the same JSON list:
 * one only validates it, the other decodes it again and pushes it, so no decoded list passes
 * between the calls.
 */
#include "launch/profile_sync.h"

#include <vector>

#include "sync/ssh_host_records.h"
#include "sync/ssh_host_sync.h"
#include "util/json_decode.h"

namespace orvane::launch {
namespace {

using Profiles = std::vector<sync::DesktopSshProfile>;

}  // namespace

LocalProfileSync local_service_profile_sync() {
  LocalProfileSync out;
  out.check = [](const Json& profiles) -> std::expected<void, std::string> {
    auto list = decode_json<Profiles>(profiles);
    // The decoder's text is returned bare here, while `push` wraps the same text in a
    // DesktopError, because the two closures have different error types.
    if (!list) return std::unexpected(std::move(list).error());
    return {};
  };
  out.push = [](std::string_view base_url, std::string_view desktop_token,
                const Json& profiles) -> std::expected<LocalProfileSyncSummary, DesktopError> {
    auto list = decode_json<Profiles>(profiles);
    // `check` has read the same value before the command ran.
    if (!list) return std::unexpected(DesktopError::message(std::move(list).error()));
    auto summary = sync::push_ssh_profiles_to_service(base_url, desktop_token, *list);
    if (!summary) return std::unexpected(std::move(summary).error());
    return LocalProfileSyncSummary{summary->synced, summary->reachable, summary->unreachable};
  };
  return out;
}

}  // namespace orvane::launch
