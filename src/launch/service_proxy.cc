#include "launch/service_proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include "core/desktop_token.h"
#include "launch/service_proxy_relay.h"
#include "launch/service_proxy_texts.h"
#include "launch/tunnel_listener.h"
#include "util/http_client.h"
#include "util/try.h"
#include "util/unique_fd.h"
#include "util/whatwg_url.h"
#include "util/ascii.h"

namespace orvane::launch {
namespace {

namespace pt = proxy_texts;

constexpr int kListenBacklog = 128;
// How long a replacement waits for the previous proxy to give its port back.
// The accept loop is woken at once, so this bound only matters when its
// thread is stuck; the bind then reports the port as taken.
constexpr auto kReleaseBound = std::chrono::seconds(2);
// The previous proxy's wait when it has no listener handle to wait on.
constexpr auto kStopWait = std::chrono::milliseconds(120);

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
  }
  return true;
}

// The Content-Type rule of the probe: absent, empty or unreadable passes.
std::optional<std::string> refused_content_type(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  const std::string lower = ascii_lower(*value);
  if (lower.find("text/html") != std::string::npos || lower.find("application/xhtml") != std::string::npos) {
    return std::nullopt;
  }
  return lower;
}

void proxy_accept_loop(UniqueFd listener, ProxyTarget target, uint16_t proxy_port,
                       std::shared_ptr<TunnelListenerHandle> handle, ThreadRegistry& threads,
                       std::stop_token token) {
  const std::string connection_name = fmt::format("service proxy connection 127.0.0.1:{}", proxy_port);
  run_accept_loop(std::move(listener), *handle, token, [&](UniqueFd conn) {
    // A connection that gets no thread is closed here; its client sees the
    // connection end without an answer.
    (void)threads.spawn(connection_name, [conn = std::move(conn), target, proxy_port](std::stop_token stop) mutable {
      proxy_connection(std::move(conn), target, proxy_port, stop);
    });
  });
}

// A listening socket on 127.0.0.1:`port` and the port it got. SO_REUSEADDR
// lets a new proxy take the port back while connections of the previous one
// linger; on Linux it never lets two sockets listen on one port.
std::expected<std::pair<UniqueFd, uint16_t>, DesktopError> bind_proxy_port(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(DesktopError::io(errno));
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    return std::unexpected(DesktopError::io(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return std::unexpected(DesktopError::io(errno));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::unexpected(DesktopError::io(errno));
  }
  return std::pair{std::move(fd), ntohs(addr.sin_port)};
}

// Ends the accept loop of a proxy taken out of the slot and waits until its
// port is free. Its connections go on.
void stop_previous_proxy(TunnelEntry& entry) {
  if (entry.listener) {
    entry.listener->request_stop();
    (void)entry.listener->wait_released(kReleaseBound);
    return;
  }
  entry.stop->store(true);
  std::this_thread::sleep_for(kStopWait);
}

}  // namespace

Json service_proxy_info_json(const ServiceProxyInfo& info) {
  Json j = Json::object();
  j["url"] = info.url;
  j["embedUrl"] = info.embed_url;
  j["localPort"] = info.local_port;
  return j;
}

std::expected<ServiceEndpoint, std::string> parse_service_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(fmt::format(pt::kInvalidServiceUrl, parsed.error()));
  if (parsed->scheme != "http" && parsed->scheme != "https") return std::unexpected(std::string(pt::kOnlyHttpServices));
  if (!parsed->host || is_blank(*parsed->host)) return std::unexpected(std::string(pt::kMissingServiceHost));
  ServiceEndpoint endpoint;
  endpoint.host = *parsed->host;
  endpoint.https = parsed->scheme == "https";
  endpoint.port = parsed->port.value_or(endpoint.https ? 443 : 80);
  return endpoint;
}

std::expected<void, std::string> probe_existing_service(std::string_view url, const ProbeOptions& options) {
  // What the probe checks is the URL as the parser reads it; the same text
  // goes to the HTTP client, which would read some texts differently.
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(fmt::format(pt::kInvalidServiceUrl, parsed.error()));

  http::RequestOptions request;
  request.allow_plain_http = true;
  request.max_redirects = options.max_redirects;
  request.timeout = options.timeout;
  request.connect_timeout = options.timeout;
  request.headers = {{"Accept", pt::kProbeAccept}};
  std::optional<http::ResponseHead> head;
  auto result = http::get_streaming(
      parsed->href(), request,
      [&head](const http::ResponseHead& h) {
        head = h;
        return false;  // the body is not needed
      },
      nullptr);
  if (!head) {
    if (!result && result.error().kind == http::Failure::Kind::kNoClient) {
      return std::unexpected(fmt::format(pt::kProbeClientFailed, result.error().text));
    }
    return std::unexpected(fmt::format(pt::kServiceUnreachable, result ? "no response" : result.error().text));
  }
  if (head->status < 200 || head->status > 299) return std::unexpected(fmt::format(pt::kServiceHttpStatus, head->status));
  if (auto refused = refused_content_type(http::header_value(*head, "Content-Type"))) {
    return std::unexpected(fmt::format(pt::kServiceNotAPage, *refused));
  }
  return {};
}

std::expected<RunningServiceProxy, DesktopError> start_service_proxy(std::string_view url, uint16_t local_port,
                                                                    std::shared_ptr<std::atomic<bool>> stop,
                                                                    ThreadRegistry& threads) {
  auto endpoint = parse_service_url(url);
  if (!endpoint) return std::unexpected(DesktopError::message(endpoint.error()));
  if (endpoint->https) return std::unexpected(DesktopError::message(pt::kHttpsNotSupported));
  ORV_TRY(bound, bind_proxy_port(local_port));
  auto [listener, port] = std::move(bound);
  ORV_TRY(handle, TunnelListenerHandle::create(std::move(stop)));

  ProxyTarget target{endpoint->host, endpoint->port};
  auto started = threads.spawn(
      fmt::format("service proxy 127.0.0.1:{}", port),
      [listener = std::move(listener), target, port, handle, &threads](std::stop_token token) mutable {
        proxy_accept_loop(std::move(listener), std::move(target), port, std::move(handle), threads, token);
      },
      [handle] { handle->request_stop(); });
  if (!started) return std::unexpected(DesktopError::message(fmt::format(pt::kProxyThreadFailed, started.error())));
  return RunningServiceProxy{port, std::move(handle)};
}

std::expected<ServiceProxyInfo, DesktopError> open_service_proxy(DesktopState& state, std::string_view url,
                                                                 std::optional<uint16_t> local_port,
                                                                 const ProbeOptions& probe) {
  if (auto endpoint = parse_service_url(url); !endpoint) {
    return std::unexpected(DesktopError::message(endpoint.error()));
  }
  if (auto probed = probe_existing_service(url, probe); !probed) {
    return std::unexpected(DesktopError::message(probed.error()));
  }
  ORV_TRY(token, ensure_desktop_token());
  auto stop = std::make_shared<std::atomic<bool>>(false);

  ORV_TRY(slot, state.service_proxy.lock());
  if (slot->has_value()) {
    TunnelEntry previous = std::move(**slot);
    slot->reset();
    stop_previous_proxy(previous);
  }
  ORV_TRY(running, start_service_proxy(url, local_port.value_or(kDefaultServiceProxyPort), stop, state.workers.threads));

  ServiceProxyInfo info;
  info.local_port = running.port;
  info.url = fmt::format("http://127.0.0.1:{}/", running.port);
  info.embed_url = info.url + "?desktop_token=" + token;

  TunnelEntry entry;
  entry.url = info.url;
  entry.embed_url = info.embed_url;
  entry.remote_port = parse_service_url(url)->port;
  entry.stop = std::move(stop);
  entry.listener = std::move(running.listener);
  *slot = std::move(entry);
  return info;
}

void register_service_proxy_commands(CommandTable& table) {
  table.add("open_service_proxy", CommandKind::Async, [](CommandContext& c) -> Reply {
    ORV_TRY(url, c.args.required<std::string>("url"));
    ORV_TRY(local_port, c.args.optional<uint16_t>("localPort"));
    return to_reply(open_service_proxy(c.state, url, local_port), service_proxy_info_json);
  });
}

}  // namespace orvane::launch
