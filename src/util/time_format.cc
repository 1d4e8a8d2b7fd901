/*
 * Turns a time point into UTC text through gmtime_r and strftime; a result over 127 bytes comes
 * back empty.
 */
#include "util/time_format.h"

#include <ctime>

namespace orvane {

std::string format_utc(std::chrono::system_clock::time_point when, const char* pattern) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

}  // namespace orvane
