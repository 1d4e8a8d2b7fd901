/*
 * Finds the Umask line in /proc/self/status and parses it as octal.
 */
#include "util/process_umask.h"

#include <fstream>
#include <string>

namespace orvane {

mode_t process_umask() {
  constexpr mode_t kFallback = 022;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Umask:")) continue;
    try {
      // stoul skips the tab after the colon; "0022" in base 8 gives 18.
      return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8)) & 0777;
    } catch (...) {
      return kFallback;
    }
  }
  return kFallback;
}

}  // namespace orvane
