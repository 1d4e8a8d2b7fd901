#pragma once
// The local service: the service installed and started on this machine from
// the release server's packages (or the package cache when the server cannot
// be reached), listening on 127.0.0.1 at the profile's local port. No SSH
// session and no tunnel are involved, and nothing is kept in DesktopState.
//
// Install root R (the profile's installRoot, "~" expanded):
//   R/uploads/<package file>, <package file>.sha256   the installed copy of the
//                                                     app package and its checksum
//   R/releases/app-<first 12 of sha256>               one unpacked app package
//   R/releases/current                                link to the app folder in
//                                                     use (a real folder when the
//                                                     development package is used)
//   R/runtime/<first 12 of sha256>                    one unpacked runtime package
//   R/run/app.sha256, runtime.sha256                  written by the install script;
//                                                     read here to skip unpacking
//   R/data-local                                      the service's data root
// Packages are copied and unpacked only when their checksums changed (or the
// force flag asks for unpacking); the install script runs on every call and
// restarts the service. Old folders and package copies are never deleted.
//
// Threading: everything here blocks and runs on the caller's thread (a
// blocking task of the command); calls for different install roots share
// nothing. Two calls on one install root at once are not coordinated.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_error.h"
#include "core/host.h"
#include "launch/release_http.h"
#include "util/json.h"

namespace orvane::launch {

// The argument `cfg` of connect_local_service: the map form (installRoot,
// localPort required; authUsername, authPassword optional, null = absent;
// other keys ignored) or the sequence form of exactly these four.
struct LocalConfig {
  std::string install_root;
  uint16_t local_port = 0;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;

  static std::expected<LocalConfig, std::string> from_json_value(const Json& v);
};

// `text` trimmed, with "~" alone or a leading "~/" replaced by the home
// folder, as text (bytes that are not UTF-8 become U+FFFD).
std::string resolve_local_install_root(std::string_view text);

// The runtime platform id of the machine this program was built for:
// "linux-x64", "linux-arm64", "darwin-x64" or "darwin-arm64". Any other build
// fails with "unsupported local runtime platform: <os>/<arch>" and installs
// no runtime package.
std::expected<std::string, DesktopError> local_runtime_platform();

// Installs the service under the configuration's install root and runs its
// install script (which restarts it); returns the collected output of the
// processes it ran. Progress goes to the front end as "desktop-log" events
// only; secrets (the desktop token, the web login) reach the script through
// its environment and nothing else. Errors: "install root is required", the
// manifest and download errors of the release side, "release package path is
// invalid", I/O errors, "local package extract failed: ...", "local runtime
// extract failed: ...", "local install failed with status <n>:\n<output>".
std::expected<std::string, DesktopError> local_install(Host& host, const LocalConfig& cfg, bool force,
                                                       std::string_view desktop_token,
                                                       const TransferLimits& limits = {});

// The names of every variable the install script may be given. The desktop's
// own values of these are never passed on, so a variable the install leaves
// out is truly absent for the script.
const std::vector<std::string_view>& local_install_variable_names();

}  // namespace orvane::launch
