#pragma once
// The JSON value type used throughout the program. Objects keep their keys in
// insertion order, so every record is written with its keys in the order its
// writer adds them, and objects read from text keep the order they had there.
#include <nlohmann/json.hpp>

namespace orvane {
using Json = nlohmann::ordered_json;
}  // namespace orvane
