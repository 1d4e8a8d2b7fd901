/*
 * Pushes the desktop's SSH profiles to the service one after another and counts how many machines
 * answer. The existing list is read first and indexed by match key; each selected profile then
 * updates the machine it matches or creates a new one, and a reachability check follows. A failed
 * list, create or update ends the whole run with an error, while a failed check is only logged and
 * counted. Profiles pushed before an error stay on the service, but their counts are not returned.
 */
#include "sync/ssh_host_sync.h"

#include <fmt/format.h>

#include <map>

#include "core/desktop_log.h"
#include "sync/ssh_host_list.h"
#include "sync/ssh_host_rules.h"
#include "sync/texts.h"

namespace orvane::sync {
namespace {

// The formats arrive as plain pointers and are not checked at compile time, so the values must fit
// the placeholders of the text used.
std::string fill(const char* format, const auto&... values) { return fmt::format(fmt::runtime(format), values...); }

std::string trim_trailing_slashes(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

// One create or update request; the error is the request's text.
std::expected<ServiceAnswer, SendFailure> send_ssh_host_request(const ServiceClient& client, std::string method,
                                                                std::string url, const Json& payload) {
  ServiceRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.json_body = payload;
  // Reads request.method because the parameter has already been moved from. An update needs no
  // body, as its id is known.
  request.read_body = request.method == "POST";  // the created machine
  auto answer = client.send(request);
  if (!answer) {
    SendFailure failure = answer.error();
    // Only transport failures get the prefix: request_error replaces the text of a stop and gives
    // a missing client its own wording.
    if (failure.kind == SendFailure::Kind::kTransport) failure.text = texts::kRequestFailed + failure.text;
    return std::unexpected(std::move(failure));
  }
  if (!answer->ok()) {
    // A refused status is passed on as kTransport so that request_error puts it into the caller's
    // create or update text.
    return std::unexpected(SendFailure{SendFailure::Kind::kTransport,
                                       fill(texts::kRequestStatus, answer->head.status,
                                            client.shown_url(request.url))});
  }
  return answer;
}

enum class CheckOutcome { kReachable, kUnreachable };

// The reachability check of one machine; only a stop ends the run here.
std::expected<CheckOutcome, DesktopError> check_machine(const ServiceClient& client, std::string_view id,
                                                        const std::string& name) {
  ServiceRequest request;
  request.method = "POST";
  request.url = client.check_url(id);
  request.read_body = true;
  auto answer = client.send(request);
  std::string problem;
  if (!answer) {
    // Other send failures, a missing client included, become a problem text and count as
    // unreachable.
    if (answer.error().kind == SendFailure::Kind::kStopped) return std::unexpected(stopped_error());
    problem = fill(texts::kCheckFailed, name, answer.error().text);
  } else if (!answer->ok()) {
    problem = fill(texts::kCheckStatus, name, answer->head.status, client.shown_url(request.url));
  } else if (auto status = decode_body<OrvaneSshHostStatus>(*answer); !status) {
    problem = fill(texts::kCheckParseFailed, name, status.error());
  } else if (status->reachable.value_or(false)) {
    desktop_log(fill(texts::kCheckOkLine, name));
    return CheckOutcome::kReachable;
  } else {
    desktop_log(fill(texts::kCheckNegativeLine, name, check_detail(*status)));
    return CheckOutcome::kUnreachable;
  }
  desktop_log(fill(texts::kCheckErrorLine, name, problem));
  return CheckOutcome::kUnreachable;
}

// A failed create or update request ends the run with `format`.
DesktopError request_error(const SendFailure& failure, const char* format, const std::string& name) {
  if (failure.kind == SendFailure::Kind::kStopped) return stopped_error();
  if (failure.kind == SendFailure::Kind::kNoClient) return no_client_error(failure);
  return DesktopError::message(fill(format, name, failure.text));
}

}  // namespace

std::expected<SshProfileSyncSummary, DesktopError> push_ssh_profiles_to_service(
    std::string_view base_url, std::string_view desktop_token, const std::vector<DesktopSshProfile>& profiles,
    std::stop_token stop, const SyncLimits& limits) {
  const auto selected = select_syncable_profiles(profiles);
  // With nothing to push, the run succeeds with zero counts before any request is made.
  if (selected.empty()) return SshProfileSyncSummary{};

  ServiceClient client(trim_trailing_slashes(base_url), std::string(desktop_token), limits, std::move(stop));
  // Gets the full list, not the selected one: the login fallback prefers a "local" profile, which
  // the selection leaves out.
  auto hosts = fetch_ssh_hosts(client, profiles);
  if (!hosts) return std::unexpected(hosts.error());

  // Match key → machine id; a later machine with the same key wins.
  std::map<std::string, std::string> ids;
  for (const auto& host : *hosts) ids[ssh_host_match_key(host)] = host.id;

  SshProfileSyncSummary summary;
  for (const DesktopSshProfile* profile : selected) {
    // Catches a stop between profiles, before the next one is sent.
    if (client.stopped()) return std::unexpected(stopped_error());
    const Json payload = ssh_host_payload(*profile);
    const std::string key = profile_match_key(*profile);
    const std::string name = profile_display_name(*profile);
    std::string id;
    // The key decides between update and create. If two profiles share a key the service does not
    // know, the first creates the machine and the second updates it, and synced still grows by 2.
    if (auto known = ids.find(key); known != ids.end()) {
      id = known->second;
      auto updated = send_ssh_host_request(client, "PATCH", client.host_url(id), payload);
      if (!updated) return std::unexpected(request_error(updated.error(), texts::kUpdateFailed, name));
    } else {
      auto created = send_ssh_host_request(client, "POST", client.list_url(), payload);
      if (!created) return std::unexpected(request_error(created.error(), texts::kCreateFailed, name));
      // The new id exists only in the answer, so an unreadable one ends the run even though the
      // service accepted the request.
      auto machine = decode_body<OrvaneSshHost>(*created);
      if (!machine) return std::unexpected(DesktopError::message(fill(texts::kCreateParseFailed, name, machine.error())));
      id = machine->id;
      // A later profile with the same key updates this machine.
      ids[key] = id;
    }
    // Counted once the push has succeeded and before the check. The check then adds to exactly one
    // of the two other counters or ends the run, so a returned summary has synced equal to their
    // sum.
    ++summary.synced;

    auto outcome = check_machine(client, id, name);
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome == CheckOutcome::kReachable) {
      ++summary.reachable;
    } else {
      ++summary.unreachable;
    }
  }
  return summary;
}

}  // namespace orvane::sync
