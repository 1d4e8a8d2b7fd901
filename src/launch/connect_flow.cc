#include "launch/connect_flow.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "core/desktop_token.h"
#include "core/texts.h"
#include "launch/connect_texts.h"
#include "launch/ensure_remote_server.h"
#include "launch/progress.h"
#include "ssh/blocking_session.h"
#include "ssh/remote_command.h"

namespace orvane::launch {
namespace {

namespace ct = connect_texts;

// The error with every copy of each secret in its text replaced by
// "<redacted>". The steps are not meant to quote a secret, but a remote
// command's output ends up in their texts, and whatever a machine echoes must
// not carry the user's passwords or the desktop token to the screen. An error
// without any secret is passed on as it was.
DesktopError without_secrets(DesktopError error, std::initializer_list<std::string_view> secrets) {
  std::string text = display_desktop_error(error);
  bool changed = false;
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), texts::kRedacted);
      at += std::strlen(texts::kRedacted);
      changed = true;
    }
  }
  if (!changed) return error;
  return DesktopError::message(std::move(text));
}

}  // namespace

std::expected<ConnectFlowOutcome, DesktopError> connect_flow(Host& host, const RemoteConfig& cfg, LaunchMode mode) {
  std::string token;  // known from the token step on
  auto fail = [&](DesktopError error) {
    return std::unexpected(without_secrets(std::move(error), {token, cfg.password.value_or(std::string()),
                                                              cfg.auth_password.value_or(std::string())}));
  };

  const auto flow_start = ProgressClock::now();
  desktop_log(fmt::format(ct::kLogFlowBegin, cfg.host, cfg.port, cfg.remote_port, cfg.local_port,
                          launch_mode_name(mode)));
  emit_progress(host, ct::kConnectingSsh);

  auto step_start = ProgressClock::now();
  auto session = ssh::open_ssh_session(cfg);
  if (!session) return fail(std::move(session).error());
  log_step_elapsed(host, ct::kSshStep, step_start);

  step_start = ProgressClock::now();
  auto install_root = ssh::expand_remote_tilde(*session, cfg.install_root);
  if (!install_root) return fail(std::move(install_root).error());
  desktop_log(fmt::format(ct::kLogInstallRootResolved, millis_since(step_start), *install_root));

  ConnectFlowOutcome out;
  out.resolved = cfg;
  out.resolved.install_root = *install_root;

  auto desktop_token = ensure_desktop_token();
  if (!desktop_token) return fail(std::move(desktop_token).error());
  token = std::move(*desktop_token);

  step_start = ProgressClock::now();
  auto deploy_log = ensure_remote_server(*session, out.resolved, host, mode, token);
  if (!deploy_log) return fail(std::move(deploy_log).error());
  log_step_elapsed(host, ct::kEnsureStep, step_start);

  LaunchResult& result = out.result;
  result.url = fmt::format(ct::kUrl, cfg.local_port);
  result.embed_url = fmt::format(ct::kEmbedUrl, result.url, token);
  result.local_port = cfg.local_port;
  result.remote_port = cfg.remote_port;
  result.install_root = out.resolved.install_root;
  result.log = std::move(*deploy_log);

  desktop_log(fmt::format(ct::kLogFlowReady, millis_since(flow_start), result.url));
  emit_progress(host, fmt::format(ct::kConnected, result.url));

  // The flow's session ends here; the tunnel opens sessions of its own.
  { ssh::BlockingSshSession closing = std::move(*session); }
  return out;
}

}  // namespace orvane::launch
