#pragma once
// One environment variable, as a view of its value; nullopt when unset.
#include <cstdlib>
#include <optional>
#include <string_view>

namespace orvane {

inline std::optional<std::string_view> env_value(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::optional<std::string_view>(v) : std::nullopt;
}

}  // namespace orvane
