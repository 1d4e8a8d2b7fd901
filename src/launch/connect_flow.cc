#include "launch/connect_flow.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "core/desktop_token.h"
#include "launch/connect_texts.h"
#include "launch/ensure_remote_server.h"
#include "launch/progress.h"
#include "ssh/blocking_session.h"
#include "ssh/remote_command.h"

namespace orvane::launch {
namespace {

namespace ct = connect_texts;

}  // namespace

std::expected<ConnectFlowOutcome, DesktopError> connect_flow(Host& host, const RemoteConfig& cfg, LaunchMode mode,
                                                             std::stop_token stop) {
  // A failing step's error goes on as the step made it. None puts a secret
  // into its text; where a text quotes what the machine echoed (the install
  // script's output) that step hides the token's URLs itself.
  const auto flow_start = ProgressClock::now();
  desktop_log(fmt::format(ct::kLogFlowBegin, cfg.host, cfg.port, cfg.remote_port, cfg.local_port,
                          launch_mode_name(mode)));
  emit_progress(host, ct::kConnectingSsh);

  auto step_start = ProgressClock::now();
  auto session = ssh::open_ssh_session(cfg, {}, std::move(stop));
  if (!session) return std::unexpected(std::move(session).error());
  log_step_elapsed(host, ct::kSshStep, step_start);

  step_start = ProgressClock::now();
  auto install_root = ssh::expand_remote_tilde(*session, cfg.install_root);
  if (!install_root) return std::unexpected(std::move(install_root).error());
  desktop_log(fmt::format(ct::kLogInstallRootResolved, millis_since(step_start), *install_root));

  ConnectFlowOutcome out;
  out.resolved = cfg;
  out.resolved.install_root = *install_root;

  auto desktop_token = ensure_desktop_token();
  if (!desktop_token) return std::unexpected(std::move(desktop_token).error());
  const std::string token = std::move(*desktop_token);

  step_start = ProgressClock::now();
  auto deploy_log = ensure_remote_server(*session, out.resolved, host, mode, token);
  if (!deploy_log) return std::unexpected(std::move(deploy_log).error());
  log_step_elapsed(host, ct::kEnsureStep, step_start);

  LaunchResult& result = out.result;
  result.url = fmt::format(ct::kUrl, cfg.local_port);
  result.embed_url = fmt::format(ct::kEmbedUrl, result.url, token);
  result.local_port = cfg.local_port;
  result.remote_port = cfg.remote_port;
  result.install_root = out.resolved.install_root;
  result.log = std::move(*deploy_log);
  out.started = flow_start;

  // The flow's session ends here; the tunnel opens sessions of its own.
  { ssh::BlockingSshSession closing = std::move(*session); }
  return out;
}

void report_connect_ready(Host& host, const ConnectFlowOutcome& flow) {
  desktop_log(fmt::format(ct::kLogFlowReady, millis_since(flow.started), flow.result.url));
  emit_progress(host, fmt::format(ct::kConnected, flow.result.url));
}

}  // namespace orvane::launch
