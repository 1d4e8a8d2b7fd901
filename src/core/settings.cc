#include "core/settings.h"

#include <cstdlib>

namespace orvane {

std::string release_server_host() {
  const char* v = std::getenv("ORVANE_DEV_RELEASE_HOST");
  if (v != nullptr && *v != '\0') return v;
  return "release.orvane.dev";
}

std::string release_server_base() { return "http://" + release_server_host() + ":" + std::to_string(kReleaseServerPort); }

}  // namespace orvane
