#pragma once
// Reading a service's SSH machine list, with the account-login fallback when
// the service refuses the desktop token. Blocking, on the run's thread.
#include <expected>
#include <vector>

#include "core/desktop_error.h"
#include "sync/service_client.h"
#include "sync/ssh_host_records.h"

namespace orvane::sync {

// Up to `list_attempts` list requests, `list_retry_wait` apart (a tunnel whose
// listener is only starting is waited for). A 401 while no session cookie is
// held signs in with login_credentials(profiles) and, with a cookie, retries
// at once; the cookie stays in `client` for the rest of the run. Fails with
// "读取 Orvane SSH 机器失败: " and the last failure, "解析 Orvane SSH 机器失败: "
// and the reader's description, or the stop and no-client texts.
std::expected<std::vector<OrvaneSshHost>, DesktopError> fetch_ssh_hosts(
    ServiceClient& client, const std::vector<DesktopSshProfile>& profiles);

// The error of a run that its stop token ended (the program is shutting
// down): "同步 SSH 机器任务执行失败: the program is shutting down".
DesktopError stopped_error();

// The error of a run whose HTTP client could not be set up.
DesktopError no_client_error(const SendFailure& failure);

}  // namespace orvane::sync
