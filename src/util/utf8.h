#pragma once
// UTF-8 checks and lossy conversion (invalid sequences become U+FFFD).
#include <string>
#include <string_view>

namespace orvane {

bool is_valid_utf8(std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvane
