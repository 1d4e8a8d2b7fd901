#pragma once
// SipHash-1-3 with its 128-bit output: the hash of the embedded-asset table's
// perfect-hash map. The build-time generator and the run-time lookup must
// agree on it bit for bit.
#include <cstdint>
#include <span>

namespace orvane {

struct SipHash128 {
  uint64_t h1 = 0;  // first 64-bit output word
  uint64_t h2 = 0;  // second 64-bit output word
};

// Hashes `bytes` keyed with (k0, k1); the bytes are read as little-endian
// 64-bit words, the reference algorithm's byte order.
SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes);

}  // namespace orvane
