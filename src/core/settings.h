#pragma once
// Deployment settings that are not part of the user's saved configuration:
// where the release server lives, and a development package in place of its
// full package. Compiled-in defaults, overridable through the environment so
// a test or a private installation can point the program at its own server.
// Every function reads the environment afresh and may be called from any
// thread.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr uint16_t kReleaseServerPort = 32775;
inline constexpr char kDefaultReleaseServerHost[] = "release.orvane.dev";
inline constexpr char kReleaseServerVariable[] = "ORVANE_DEV_RELEASE_SERVER";
inline constexpr char kDevReleasePackageVariable[] = "ORVANE_DEV_DEV_RELEASE_PACKAGE";

struct ReleaseServer {
  std::string host;  // a DNS name or an IPv4 address
  uint16_t port = kReleaseServerPort;
  bool operator==(const ReleaseServer&) const = default;
};

// Reads "host" or "host:port". The host is a DNS name or a dotted IPv4
// address: ASCII letters, digits, "-" and ".", at most 253 characters, no
// empty label and no label starting or ending with "-" (so it is safe inside
// URLs and address patterns); it is lower-cased. The port is 1 to 65535 in
// decimal digits; absent means 32775. The error says what is wrong.
std::expected<ReleaseServer, std::string> parse_release_server(std::string_view text);

// Writes "ignoring <variable>=<quoted value>: <why>" to desktop.log, once per
// distinct variable and value in the life of the process.
void log_ignored_once(std::string_view variable, std::string_view value, std::string_view why);

// $ORVANE_DEV_RELEASE_SERVER, or the default host on port 32775 when it is
// unset or empty. A value that does not parse is ignored in favour of the
// default, and desktop.log says so (once per distinct value).
ReleaseServer release_server();

// The release server's host name (manifests, packages, self-updates); the
// remote windows may also call back from pages on this host.
std::string release_server_host();

// "http://<host>:<port>"
std::string release_server_base();

// $ORVANE_DEV_DEV_RELEASE_PACKAGE: the absolute path of a development build
// of the full service package, used in place of the release server's. Unset,
// empty or relative gives nullopt (a relative value is logged and ignored:
// what it meant would depend on where the program was started).
std::optional<std::filesystem::path> dev_release_package_setting();

}  // namespace orvane
