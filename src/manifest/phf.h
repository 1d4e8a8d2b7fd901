#pragma once
// The hash-and-displace perfect hash of the embedded-asset table: the index
// computation shared by the lookup and the build-time generator, and the
// generator's search for a hash key and displacements.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvane {

struct PhfDisplacement {
  uint32_t d1 = 0;
  uint32_t d2 = 0;
};

struct PhfHashes {
  uint32_t g = 0;   // picks the displacement pair
  uint32_t f1 = 0;  // scaled by d1
  uint32_t f2 = 0;  // added as is
};

// SipHash-1-3 (128-bit) of the key's bytes keyed (0, hash_key): g is the upper
// and f1 the lower half of the first output word, f2 the lower half of the
// second.
PhfHashes phf_hashes(std::string_view key, uint64_t hash_key);

// The entry index a key lands on: (d2 + f1 * d1 + f2) mod 2^32, then mod
// `entry_count`, with (d1, d2) the pair at g mod the number of pairs.
// `displacements` and `entry_count` must not be empty or zero.
uint32_t phf_index(const PhfHashes& hashes, std::span<const PhfDisplacement> displacements, uint32_t entry_count);

struct PhfLayout {
  uint64_t hash_key = 0;
  std::vector<PhfDisplacement> displacements;
  // map[i] = position in the caller's key list of the key stored at entry i.
  std::vector<uint32_t> map;
};

// Chooses a hash key and displacements so that every key reaches an entry of
// its own. Deterministic for a given key list, so builds are reproducible.
// nullopt for an empty list, duplicate keys, or when no choice is found.
std::optional<PhfLayout> build_phf(std::span<const std::string_view> keys);

}  // namespace orvane
