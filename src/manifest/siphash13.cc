/*
 * Computes a keyed 128-bit hash by mixing the input into four 64-bit state words, one eight-byte
 * block at a time, then drawing two output words from that state. The input length goes in with
 * the last block, which is present even for empty input.
 */
#include "manifest/siphash13.h"

#include <bit>

namespace orvane {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();  // one compression round
    v0 ^= m;
  }

  void finalize_rounds() {
    round();  // three finalization rounds
    round();
    round();
  }
};

// n must be at most 8, and n = 0 yields 0. Shifting makes the result independent of the host's
// byte order: bytes 01 02 give 0x0201.
uint64_t load_le64(const uint8_t* p, size_t n) {
  uint64_t m = 0;
  for (size_t i = 0; i < n; ++i) m |= static_cast<uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

SipHash128 siphash13_128(uint64_t k0, uint64_t k1, std::span<const uint8_t> bytes) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // the 128-bit output variant

  const size_t full = bytes.size() / 8 * 8;
  for (size_t i = 0; i < full; i += 8) s.compress(load_le64(bytes.data() + i, 8));
  // For 11 bytes, full is 8 and this word holds the last 3 bytes, with 11 in the top byte. The
  // tail has at most 7 bytes, so the two never overlap.
  const uint64_t last =
      (static_cast<uint64_t>(bytes.size() & 0xff) << 56) | load_le64(bytes.data() + full, bytes.size() - full);
  s.compress(last);

  s.v2 ^= 0xee;
  s.finalize_rounds();
  SipHash128 out;
  out.h1 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  s.v1 ^= 0xdd;
  s.finalize_rounds();
  out.h2 = s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
  return out;
}

}  // namespace orvane
