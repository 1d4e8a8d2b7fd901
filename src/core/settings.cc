/*
 * Turns two environment variables into checked values: the release server's host and port, and the
 * path of a development package. Text read through env goes to the parsers or the path check; a
 * rejected value is logged, then gives way to the default server or to nullopt. No result is kept
 * between calls, and the only shared state is the mutex-guarded set of values already logged.
 */
#include "core/settings.h"

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/desktop_log.h"
#include "util/debug_quote.h"

namespace orvane {
namespace {

constexpr size_t kMaxHostLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool is_host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::expected<std::string, std::string> parse_host(std::string_view host) {
  if (host.empty()) return std::unexpected("the host is empty");
  if (host.size() > kMaxHostLength) return std::unexpected("the host is longer than 253 characters");
  std::string out;
  size_t label_start = 0;
  // Runs one step past the end so the last label gets the same checks as one closed by a dot.
  // "Ab.c" has its labels checked at i = 2 and i = 4 and gives "ab.c"; "a." fails on the empty
  // label after its dot.
  for (size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      const std::string_view label = host.substr(label_start, i - label_start);
      if (label.empty()) return std::unexpected("the host has an empty label");
      if (label.size() > kMaxLabelLength) return std::unexpected("a label of the host is longer than 63 characters");
      if (label.front() == '-' || label.back() == '-') {
        return std::unexpected("a label of the host starts or ends with \"-\"");
      }
      label_start = i + 1;
    } else if (!is_host_char(host[i])) {
      return std::unexpected("the host may hold only letters, digits, \"-\" and \".\"");
    }
    if (i < host.size()) {
      const char c = host[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

std::expected<uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::unexpected("the port is not a number from 1 to 65535");
  // Five digits reach at most 99999, so the value cannot overflow. For an unsigned type from_chars
  // accepts no sign, and it must consume the whole text: "+80" and "80x" fail, "00080" gives 80.
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) {
    return std::unexpected("the port is not a number from 1 to 65535");
  }
  return static_cast<uint16_t>(value);
}

// Unset and empty look alike to callers. The view points into the environment itself, so it must
// not outlive a change to that variable.
std::string_view env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string_view() : std::string_view(v);
}

}  // namespace

// One line per distinct ignored value, not one per read.
void log_ignored_once(std::string_view variable, std::string_view value, std::string_view why) {
  static std::mutex mutex;
  static std::set<std::string, std::less<>> seen;
  std::string key = std::string(variable) + "=" + std::string(value);
  {
    // Guards only the set; the log is written after the lock is released.
    std::lock_guard lock(mutex);
    if (!seen.insert(key).second) return;
  }
  desktop_log(std::string("ignoring ") + std::string(variable) + "=" + debug_quote(value) + ": " + std::string(why));
}

std::expected<ReleaseServer, std::string> parse_release_server(std::string_view text) {
  // Without a colon, npos makes substr take the whole text. "a:" fails on its empty port, and
  // "a:1:2" fails on the port "1:2".
  const auto colon = text.find(':');
  auto host = parse_host(text.substr(0, colon));
  if (!host) return std::unexpected(host.error());
  ReleaseServer server{std::move(*host), kReleaseServerPort};
  if (colon != std::string_view::npos) {
    auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::unexpected(port.error());
    server.port = *port;
  }
  return server;
}

ReleaseServer release_server() {
  const std::string_view value = env(kReleaseServerVariable);
  if (!value.empty()) {
    auto parsed = parse_release_server(value);
    if (parsed) return *parsed;
    log_ignored_once(kReleaseServerVariable, value, parsed.error() + "; using the default release server");
  }
  return ReleaseServer{kDefaultReleaseServerHost, kReleaseServerPort};
}

std::string release_server_host() { return release_server().host; }

std::string release_server_base() {
  const ReleaseServer server = release_server();
  return "http://" + server.host + ":" + std::to_string(server.port);
}

std::optional<std::filesystem::path> dev_release_package_setting() {
  const std::string_view value = env(kDevReleasePackageVariable);
  if (value.empty()) return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) {
    log_ignored_once(kDevReleasePackageVariable, value, "not an absolute path");
    return std::nullopt;
  }
  return path;
}

}  // namespace orvane
