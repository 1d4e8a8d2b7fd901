/*
 * Paints the icon in layers on a transparent canvas: background first, then the glyphs, each pixel
 * replacing the one beneath without blending, so the drawing order matters.
 */
#include "manifest/app_icon.h"

#include <array>
#include <cstddef>
#include <utility>

namespace orvane {
namespace {

struct Rgba {
  uint8_t r, g, b, a;
};

constexpr Rgba kBackground{0x1c, 0x21, 0x2b, 0xff};
constexpr Rgba kBlue{0x4d, 0x9f, 0xff, 0xff};
constexpr Rgba kGreen{0x3f, 0xcf, 0x8e, 0xff};
constexpr Rgba kAmber{0xf5, 0xb7, 0x3b, 0xff};
constexpr int kCornerRadius = 3;

class Canvas {
 public:
  void set(int x, int y, Rgba c) {
    if (x < 0 || y < 0 || x >= kAppIconSizePixels || y >= kAppIconSizePixels) return;
    // Row by row, four bytes per pixel: (3, 12) starts at (12 * 16 + 3) * 4 = 780.
    const size_t i = (static_cast<size_t>(y) * kAppIconSizePixels + static_cast<size_t>(x)) * 4;
    pixels_[i] = c.r;
    pixels_[i + 1] = c.g;
    pixels_[i + 2] = c.b;
    pixels_[i + 3] = c.a;
  }
  void fill(int x0, int y0, int x1, int y1, Rgba c) {  // inclusive corners
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) set(x, y, c);
  }
  // Moves the buffer out, so no set() or fill() may follow.
  std::vector<uint8_t> take() { return std::move(pixels_); }

 private:
  // All zero means alpha 0: whatever is never painted stays transparent.
  std::vector<uint8_t> pixels_ = std::vector<uint8_t>(kAppIconSizePixels * kAppIconSizePixels * 4, 0);
};

// Pixels outside the quarter circles of the rounded corners stay transparent.
bool inside_rounded_square(int x, int y) {
  const int last = kAppIconSizePixels - 1;
  // Clamps the point to the nearest corner centre; along the straight edges and inside, the
  // distance on that axis becomes 0. For (0, 0) the centre is (3, 3) and 9 + 9 = 18 exceeds 9, so
  // it is outside; (1, 1) gives 4 + 4 = 8 and is inside.
  const int cx = x < kCornerRadius ? kCornerRadius : (x > last - kCornerRadius ? last - kCornerRadius : x);
  const int cy = y < kCornerRadius ? kCornerRadius : (y > last - kCornerRadius ? last - kCornerRadius : y);
  const int dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= kCornerRadius * kCornerRadius;
}

}  // namespace

std::vector<uint8_t> app_icon_rgba_16x16() {
  Canvas canvas;
  for (int y = 0; y < kAppIconSizePixels; ++y)
    for (int x = 0; x < kAppIconSizePixels; ++x)
      if (inside_rounded_square(x, y)) canvas.set(x, y, kBackground);

  // The prompt chevron ">", two pixels thick.
  constexpr std::array<std::array<int, 2>, 7> kChevron{{{3, 3}, {4, 4}, {5, 5}, {6, 6}, {5, 7}, {4, 8}, {3, 9}}};
  // Each entry is the left pixel of a pair, so the tip at (6, 6) also covers (7, 6).
  for (const auto& [x, y] : kChevron) canvas.fill(x, y, x + 1, y, kBlue);

  canvas.fill(9, 7, 12, 9, kGreen);  // the cursor block

  canvas.fill(3, 12, 4, 12, kBlue);  // the three marks along the lower edge
  canvas.fill(7, 12, 8, 12, kGreen);
  canvas.fill(11, 12, 12, 12, kAmber);
  return canvas.take();
}

}  // namespace orvane
