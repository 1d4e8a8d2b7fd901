/*
 * Reads the state of a machine's service over one SSH session and converts the result to JSON. The
 * session and the expanded install root are needed by both remote reads, so a failure there ends
 * the probe, while a failed read only leaves its field at the default.
 */
#include "launch/version_probe.h"

#include "core/command.h"
#include "launch/remote_state.h"
#include "ssh/remote_command.h"

namespace orvane::launch {
namespace {

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json server_version_info_to_json(const ServerVersionInfo& info) {
  Json out = Json::object();
  out["healthy"] = info.healthy;
  out["installed_version"] = optional_text(info.installed_version);
  out["latest_version"] = optional_text(info.latest_version);
  return out;
}

std::expected<ServerVersionInfo, DesktopError> probe_remote_server_version(const RemoteConfig& cfg,
                                                                           const LatestVersionSource& latest,
                                                                           const ssh::SessionTimings& timings,
                                                                           std::stop_token stop) {
  const auto stopped = [&stop] { return std::unexpected(DesktopError::message(std::string(kShuttingDownText))); };
  auto session = ssh::open_ssh_session(cfg, timings, stop);
  // Checked before the session's own error, so an open that was cut short by shutdown reports the
  // shutdown text and not an SSH failure.
  if (stop.stop_requested()) return stopped();
  if (!session) return std::unexpected(session.error());
  auto root = ssh::expand_remote_tilde(*session, cfg.install_root);
  if (!root) return std::unexpected(root.error());
  // The caller's config is const, so the expanded root goes into a copy, which both reads below
  // use.
  RemoteConfig expanded = cfg;
  expanded.install_root = std::move(*root);

  ServerVersionInfo info;
  if (auto version = read_remote_version(*session, expanded)) info.installed_version = std::move(*version);
  if (auto healthy = remote_health_check(*session, expanded)) info.healthy = *healthy;
  if (stop.stop_requested()) return stopped();
  if (latest) info.latest_version = latest();
  return info;
}

}  // namespace orvane::launch
