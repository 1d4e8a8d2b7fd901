#pragma once
// The service proxy: a loopback HTTP relay in front of a copy of the service
// that already runs elsewhere and is reached over plain HTTP, so that a
// remote window can show it like a tunnelled one.
//
// Threading: `open_service_proxy` runs on the command task pool and blocks it
// for the probe, the token file, the stop of the previous proxy and the bind.
// The proxy itself is one accept-loop thread plus one thread per accepted
// connection (service_proxy_relay.h), all started through the program's
// ThreadRegistry (DesktopState::workers.threads), so program shutdown stops
// and joins them. The accept loop waits on its port and on the wake-up of its
// TunnelListenerHandle, and ends when the handle's stop flag is set (the next
// proxy replaces this one) or its stop token is requested (shutdown); it then
// closes the port and marks the handle released, which is what the next
// proxy waits for before it binds. Connections already accepted are not
// ended by a replacement: they run until their peers close, or until
// shutdown.
//
// At most one proxy runs: DesktopState::service_proxy holds its TunnelEntry,
// whose lock is held from taking the old entry out until the new one is in,
// so two calls never interleave. The proxy writes nothing to desktop.log.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/desktop_error.h"
#include "core/desktop_state.h"
#include "core/thread_registry.h"
#include "util/json.h"

namespace orvane {
struct TunnelListenerHandle;
}

namespace orvane::launch {

// The port the proxy listens on when the caller names none.
inline constexpr uint16_t kDefaultServiceProxyPort = 32877;

// The checked form of the existing service's URL.
struct ServiceEndpoint {
  std::string host;  // as the URL parser gives it (lower case, IPv4 dotted, IPv6 in brackets)
  uint16_t port = 0;  // explicit, else 80 or 443
  bool https = false;
};

// The result of open_service_proxy; JSON keys url, embedUrl, localPort.
struct ServiceProxyInfo {
  std::string url;        // "http://127.0.0.1:<port>/"
  std::string embed_url;  // url + "?desktop_token=<token>"
  uint16_t local_port = 0;
};
Json service_proxy_info_json(const ServiceProxyInfo& info);

// Reads an absolute http or https URL. Errors: "服务地址无效: <parser's
// reason>", "已有服务只支持 http/https 地址", "服务地址缺少主机名".
std::expected<ServiceEndpoint, std::string> parse_service_url(std::string_view url);

struct ProbeOptions {
  std::chrono::milliseconds timeout{8000};  // the whole request
  long max_redirects = 5;
};

// Checks that the URL answers a GET with a 2xx web page (HTML, XHTML, or no
// readable Content-Type); the body is not read. The error is the user's text
// (proxy_texts). Blocks for at most the probe's time-out.
std::expected<void, std::string> probe_existing_service(std::string_view url, const ProbeOptions& options = {});

// A started proxy: the port it listens on (the one asked for, or the one the
// system chose when 0 was asked for) and the handle that stops its accept
// loop.
struct RunningServiceProxy {
  uint16_t port = 0;
  std::shared_ptr<TunnelListenerHandle> listener;
};

// Binds 127.0.0.1:`local_port` and starts the accept loop in `threads`,
// returning once both are done. `stop` becomes the loop's stop flag. Errors:
// the parse errors, "当前已有服务代理暂不支持 https", the system's text of a
// failed bind, "无法启动已有服务代理: <reason>" when no thread is started.
std::expected<RunningServiceProxy, DesktopError> start_service_proxy(std::string_view url, uint16_t local_port,
                                                                    std::shared_ptr<std::atomic<bool>> stop,
                                                                    ThreadRegistry& threads);

// Body of the command open_service_proxy: validates and probes the URL, then
// replaces the running proxy (whatever its port) by a new one on
// `local_port` (absent: 32877). A failure before the replacement leaves the
// running proxy as it was; one after it leaves none.
std::expected<ServiceProxyInfo, DesktopError> open_service_proxy(DesktopState& state, std::string_view url,
                                                                 std::optional<uint16_t> local_port,
                                                                 const ProbeOptions& probe = {});

// Adds open_service_proxy (asynchronous).
void register_service_proxy_commands(CommandTable& table);

}  // namespace orvane::launch
