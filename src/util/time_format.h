#pragma once
// UTC time formatting with strftime patterns.
#include <chrono>
#include <string>

namespace orvane {

std::string format_utc(std::chrono::system_clock::time_point when, const char* pattern);
inline std::string format_utc_now(const char* pattern) { return format_utc(std::chrono::system_clock::now(), pattern); }

}  // namespace orvane
