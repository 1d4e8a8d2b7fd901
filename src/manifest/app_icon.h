#pragma once
// The default window icon: 16 x 16 pixels, 8-bit RGBA, row by row from the top.
#include <cstdint>
#include <vector>

namespace orvane {

inline constexpr int kAppIconSizePixels = 16;

// A dark rounded square with a blue prompt chevron, a green cursor block and
// three small blue, green and amber marks along the lower edge (1,024 bytes).
std::vector<uint8_t> app_icon_rgba_16x16();

}  // namespace orvane
