// The three roads that run an SSH host list sync and how each reports it.
#include <fmt/format.h>

#include "core/desktop_log.h"
#include "core/desktop_token.h"
#include "sync/ssh_host_sync.h"
#include "sync/texts.h"

namespace orvane::sync {
namespace {

// desktop.log and the desktop-log event; a refused emit is ignored.
void report(Host& host, const std::string& line) {
  desktop_log(line);
  host.emit("desktop-log", Json(line));
}

std::string summary_line(const SshProfileSyncSummary& s) {
  // The counts fill the "{}" marks in order: 3 synced, 2 of them reachable and 1 not, reads 3, 2,
  // 1. fmt::runtime puts off matching marks to arguments until the call.
  return fmt::format(fmt::runtime(texts::kSummaryLine), s.synced, s.reachable, s.unreachable);
}

}  // namespace

std::expected<SshProfileSyncSummary, DesktopError> sync_ssh_profiles_task(
    Host& host, std::string_view base_url, const std::vector<DesktopSshProfile>& profiles, std::stop_token stop,
    const SyncLimits& limits) {
  auto token = ensure_desktop_token();
  if (!token) return std::unexpected(token.error());
  auto summary = push_ssh_profiles_to_service(base_url, *token, profiles, stop, limits);
  if (!summary) return summary;
  report(host, summary->synced > 0 ? summary_line(*summary) : std::string(texts::kNothingToSync));
  return summary;
}

void push_and_report_ssh_profiles(Host& host, std::string_view base_url, std::string_view desktop_token,
                                  const std::vector<DesktopSshProfile>& profiles, std::stop_token stop,
                                  const SyncLimits& limits) {
  // The push gets a copy of `stop` that shares its state, so the check below sees a stop requested
  // meanwhile. Even a push that succeeded stays unreported then.
  auto summary = push_ssh_profiles_to_service(base_url, desktop_token, profiles, stop, limits);
  // A run ended by shutdown has nothing to tell.
  if (stop.stop_requested()) return;
  if (!summary) {
    report(host, fmt::format(fmt::runtime(texts::kRunFailedLine), display_desktop_error(summary.error())));
  } else if (summary->synced > 0) {
    report(host, summary_line(*summary));
  }
}

void launch_ssh_profile_sync_task(Host& host, ThreadRegistry& threads, std::string base_url,
                                  std::vector<DesktopSshProfile> profiles, const SyncLimits& limits) {
  // `host` is held by reference and must outlive the thread. The closure owns the address,
  // profiles and limits, because this function returns while the run may still be going.
  auto started = threads.spawn(
      texts::kSyncThreadName,
      [&host, base_url = std::move(base_url), profiles = std::move(profiles), limits](std::stop_token stop) {
        // Fetched on the new thread, so the launching thread does not wait for it.
        auto token = ensure_desktop_token();
        if (!token) return;
        push_and_report_ssh_profiles(host, base_url, *token, profiles, stop, limits);
      });
  if (!started) {
    // Reported on the caller's thread, with kTaskFailed and the spawn error nested inside
    // kRunFailedLine.
    report(host, fmt::format(fmt::runtime(texts::kRunFailedLine), texts::kTaskFailed + started.error()));
  }
}

}  // namespace orvane::sync
