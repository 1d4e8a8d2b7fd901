#pragma once
// Long test texts whose order repeats nowhere nearby, so a block lost,
// doubled or moved on the way changes the text.
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::testing {

// `size` bytes of letters, digits, spaces and ".,;": text that a raw tty
// passes unchanged and a JSON string holds without escapes.
inline std::string printable_text(size_t size) {
  std::string text(size, '\0');
  uint32_t x = 12345;
  for (char& c : text) {
    x = x * 1103515245u + 12345u;
    c = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 .,;"[(x >> 16) % 66];
  }
  return text;
}

}  // namespace orvane::testing
