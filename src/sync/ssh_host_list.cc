/*
 * Fetches the machine list in a bounded loop of attempts, signing in with a web account when the
 * token is refused. Each attempt ends in one of three ways: a final result or error, a pause
 * before the next attempt, or an immediate retry after a login. last_failure carries the latest
 * reason across attempts and becomes the detail of the final error. The cookie that sign_in stores
 * in the client changes how a later 401 is treated.
 */
#include "sync/ssh_host_list.h"

#include <fmt/format.h>

#include "core/thread_registry.h"
#include "sync/ssh_host_rules.h"
#include "sync/texts.h"

namespace orvane::sync {
namespace {

// What follows a failed attempt: the usual pause, or none.
enum class Next { kWait, kRetryAtOnce };

// The account-login fallback of one attempt: sets `last_failure` and says
// whether the next attempt may start at once (a session cookie was found).
std::expected<Next, DesktopError> sign_in(ServiceClient& client, const std::vector<DesktopSshProfile>& profiles,
                                          std::string& last_failure) {
  const auto credentials = login_credentials(profiles);
  if (!credentials) {
    last_failure = texts::kNoCredentials;
    return Next::kWait;
  }
  ServiceRequest login;
  login.method = "POST";
  login.url = client.login_url();
  // Keys in ascending byte order: password, username.
  login.json_body = Json::object();
  (*login.json_body)["password"] = credentials->password;
  (*login.json_body)["username"] = credentials->username;
  // The login stands on the user name and password alone; send would otherwise add the token
  // header and any cookie by default.
  login.with_token = false;
  login.with_cookie = false;
  auto answer = client.send(login);
  if (!answer) {
    if (answer.error().kind == SendFailure::Kind::kStopped) return std::unexpected(stopped_error());
    if (answer.error().kind == SendFailure::Kind::kNoClient) return std::unexpected(no_client_error(answer.error()));
    last_failure = texts::kLoginFailed + answer.error().text;
    return Next::kWait;
  }
  if (!answer->ok()) {
    last_failure = fmt::format(fmt::runtime(texts::kLoginStatus), answer->head.status);
    return Next::kWait;
  }
  // The cookie comes from the head, so the login leaves read_body off.
  auto cookie = session_cookie(answer->head);
  if (!cookie) {
    last_failure = texts::kNoCredentials;
    return Next::kWait;
  }
  client.set_cookie(std::move(*cookie));
  // This text is reported only if the login used up the last attempt and no list request could
  // follow.
  last_failure = texts::kSwitchedToLogin;
  return Next::kRetryAtOnce;
}

}  // namespace

DesktopError stopped_error() { return DesktopError::message(std::string(texts::kTaskFailed) + texts::kShuttingDown); }

DesktopError no_client_error(const SendFailure& failure) {
  return DesktopError::message(texts::kClientFailed + failure.text);
}

std::expected<std::vector<OrvaneSshHost>, DesktopError> fetch_ssh_hosts(
    ServiceClient& client, const std::vector<DesktopSshProfile>& profiles) {
  const int attempts = client.limits().list_attempts;
  std::string last_failure;
  // A retry after a login also uses up an attempt. With the default limits, 20 attempts have at
  // most 19 pauses of 350 ms between them, 6650 ms of waiting besides the requests themselves.
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    ServiceRequest list;
    list.url = client.list_url();
    list.read_body = true;
    auto answer = client.send(list);
    Next next = Next::kWait;
    if (!answer) {
      if (answer.error().kind == SendFailure::Kind::kStopped) return std::unexpected(stopped_error());
      if (answer.error().kind == SendFailure::Kind::kNoClient) {
        return std::unexpected(no_client_error(answer.error()));
      }
      last_failure = answer.error().text;
    } else if (answer->ok()) {
      // A 2xx answer is final either way: a body that cannot be read or decoded ends the loop
      // without a retry.
      auto hosts = decode_body<std::vector<OrvaneSshHost>>(*answer);
      if (!hosts) return std::unexpected(DesktopError::message(texts::kListParseFailed + hosts.error()));
      return std::move(*hosts);
    } else if (answer->head.status == 401 && !client.cookie()) {
      // Reached only while no cookie is held, so a run signs in successfully at most once; a 401
      // despite the cookie falls to the branch below and is retried like other statuses.
      auto signed_in = sign_in(client, profiles, last_failure);
      if (!signed_in) return std::unexpected(signed_in.error());
      next = *signed_in;
    } else {
      last_failure = http_status_text(answer->head.status, client.shown_url(list.url));
    }
    // No pause follows the last attempt, as nothing would come after it. A sleep cut short by the
    // stop token ends the run here.
    if (next == Next::kWait && attempt < attempts &&
        !sleep_unless_stopped(client.stop(), client.limits().list_retry_wait)) {
      return std::unexpected(stopped_error());
    }
  }
  return std::unexpected(DesktopError::message(texts::kListFailed + last_failure));
}

}  // namespace orvane::sync
