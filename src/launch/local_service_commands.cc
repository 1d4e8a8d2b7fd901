/*
 * Runs the connect command from argument decoding to reply. The registered handler decodes and
 * checks the arguments on its own thread, then hands the body to the blocking pool. The body
 * obtains the token, installs the service, pushes any profiles and builds the result, in that
 * order, because each step uses what the one before it produced. A token or install error ends the
 * command, while a failed profile push is only reported.
 */
#include "launch/local_service_commands.h"

#include <fmt/format.h>

#include "core/blocking.h"
#include "core/desktop_log.h"
#include "core/desktop_token.h"
#include "core/texts.h"
#include "launch/local_service_texts.h"
#include "launch/progress.h"
#include "util/json_decode.h"
#include "util/redact_values.h"
#include "util/try.h"

namespace orvane::launch {
namespace {

// The sync's failure text with every copy of the desktop token hidden: it
// goes to desktop.log, and a failing request may well quote its URL.
std::string without_token(std::string_view text, const std::string& token) {
  return redact_values(text, std::span(&token, 1), ::orvane::texts::kRedacted);
}

void report(Host& host, const std::string& text) {
  desktop_log(text);
  emit_progress(host, text);
}

void sync_profiles(Host& host, const LocalProfileSync& sync, const std::string& url, const std::string& token,
                   const Json& profiles) {
  auto summary = sync.push(url, token, profiles);
  if (!summary) {
    // The text is redacted after formatting and before report, so neither the log nor the front
    // end receives the token.
    report(host, without_token(fmt::format(local_texts::kProfileSyncFailed, display_desktop_error(summary.error())),
                               token));
    return;
  }
  // A push that created or updated nothing stays silent, even if it counted reachable machines.
  if (summary->synced == 0) return;
  report(host, fmt::format(local_texts::kProfilesSynced, summary->synced, summary->reachable, summary->unreachable));
}

}  // namespace

std::expected<LaunchResult, DesktopError> connect_local_service(Host& host, const LocalConfig& cfg, bool force,
                                                                const std::optional<Json>& profiles,
                                                                const LocalProfileSync& sync,
                                                                const TransferLimits& limits) {
  ORV_TRY(token, ensure_desktop_token());
  // Resolved here for the result only; local_install receives cfg with the path as the caller
  // wrote it.
  const std::string install_root = resolve_local_install_root(cfg.install_root);
  ORV_TRY(log, local_install(host, cfg, force, token, limits));

  LaunchResult result;
  result.url = fmt::format(local_texts::kUrl, cfg.local_port);
  // This address carries the token, so the progress line below uses the plain url instead.
  result.embed_url = fmt::format(local_texts::kEmbedUrl, result.url, token);
  // An unset push must be skipped, since calling an empty std::function throws.
  if (profiles && sync.push) sync_profiles(host, sync, result.url, token, *profiles);
  emit_progress(host, fmt::format(local_texts::kConnected, result.url));

  result.local_port = cfg.local_port;
  // With no tunnel both ports are the same: a localPort of 8080 gives 8080 twice.
  result.remote_port = cfg.local_port;
  result.install_root = install_root;
  result.log = std::move(log);
  return result;
}

void register_local_service_commands(CommandTable& table, LocalProfileSync sync) {
  table.add("connect_local_service", CommandKind::Async, [sync = std::move(sync)](CommandContext& c) -> Reply {
    ORV_TRY(cfg, c.args.required<LocalConfig>("cfg"));
    ORV_TRY(force_arg, c.args.optional<bool>("forceRedeploy"));
    // As written: the records in it refuse a field given twice.
    ORV_TRY(written_profiles, c.args.optional<JsonAsWritten>("profiles"));
    std::optional<Json> profiles;
    if (written_profiles) profiles = std::move(written_profiles->value);
    if (profiles && !profiles->is_array()) {
      return std::unexpected(invalid_args_text("profiles", c.call.name, invalid_type_text(*profiles, "a sequence")));
    }
    // Checked before the blocking body starts, so a rejected list installs nothing.
    if (profiles && sync.check) {
      if (auto checked = sync.check(*profiles); !checked) {
        return std::unexpected(invalid_args_text("profiles", c.call.name, checked.error()));
      }
    }
    const bool force = force_arg.value_or(false);
    desktop_log(fmt::format(local_texts::kLogCommand, cfg.local_port, force));
    Host& host = c.host;
    // The body borrows these locals by reference, so they must outlive it; the handler waits here
    // for its result.
    auto result = run_blocking(c.state.workers.blocking, local_texts::kTaskFailed,
                               [&] { return connect_local_service(host, cfg, force, profiles, sync); });
    return to_reply(std::move(result), launch_result_json);
  });
}

}  // namespace orvane::launch
