#pragma once
// Deployment settings that are not part of the user's saved configuration:
// where the release server lives. Compiled-in defaults, overridable through
// the environment so a test or a private installation can point the program
// at its own server.
#include <cstdint>
#include <string>

namespace orvane {

inline constexpr uint16_t kReleaseServerPort = 32775;

// Host name of the release server (manifests, packages, self-updates); the
// remote windows may also call back from pages on this host.
// $ORVANE_DEV_RELEASE_HOST, default "release.orvane.dev".
std::string release_server_host();

// "http://<release host>:32775"
std::string release_server_base();

}  // namespace orvane
