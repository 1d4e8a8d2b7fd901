/*
 * Searches for a perfect hash that gives n keys the n slots of a table without gaps. Keys are
 * hashed into buckets, and each bucket gets a displacement pair that sends its keys to free slots;
 * if a bucket finds no pair, the whole attempt is dropped and the next hash key is tried. Lookups
 * go through the same phf_hashes and displaced, so a change to either makes layouts built before
 * it unusable.
 */
#include "manifest/phf.h"

#include <algorithm>
#include <numeric>
#include <set>

#include "manifest/siphash13.h"

namespace orvane {
namespace {

constexpr uint32_t kKeysPerBucket = 5;
constexpr int kMaxHashKeyAttempts = 256;

// splitmix64: a fixed sequence of candidate hash keys.
uint64_t next_candidate(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Unsigned arithmetic wraps before the remainder is taken. With f1 = 3, f2 = 5, d1 = 2, d2 = 4 and
// n = 7 the sum is 15 and the slot is 1.
uint32_t displaced(const PhfHashes& h, uint32_t d1, uint32_t d2, uint32_t n) {
  return (d2 + h.f1 * d1 + h.f2) % n;
}

std::optional<PhfLayout> try_hash_key(std::span<const std::string_view> keys, uint64_t hash_key) {
  const auto n = static_cast<uint32_t>(keys.size());
  // Rounds up: 11 keys give (11 + 4) / 5 = 3 buckets, and a single key still gets one.
  const uint32_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  std::vector<PhfHashes> hashes;
  hashes.reserve(n);
  for (auto key : keys) hashes.push_back(phf_hashes(key, hash_key));

  std::vector<std::vector<uint32_t>> buckets(bucket_count);
  for (uint32_t i = 0; i < n; ++i) buckets[hashes[i].g % bucket_count].push_back(i);
  std::vector<uint32_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0u);
  // The largest buckets are the hardest to place, so they go first, while many slots are free. The
  // stable sort keeps buckets of equal size in index order, so the same keys give the same layout.
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return buckets[a].size() > buckets[b].size(); });

  PhfLayout layout;
  layout.hash_key = hash_key;
  layout.displacements.assign(bucket_count, PhfDisplacement{});
  std::vector<bool> taken(n, false);
  std::vector<uint32_t> map(n, 0);
  for (uint32_t b : order) {
    const auto& members = buckets[b];
    if (members.empty()) continue;
    bool placed = false;
    for (uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<uint32_t> slots;
        bool ok = true;
        for (uint32_t k : members) {
          const uint32_t slot = displaced(hashes[k], d1, d2, n);
          // The slot may be held by an earlier bucket or by another key of this one. The latter is
          // not in `taken` yet, because slots are marked only once the whole bucket fits.
          if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(slot);
        }
        if (!ok) continue;
        for (size_t i = 0; i < members.size(); ++i) {
          taken[slots[i]] = true;
          map[slots[i]] = members[i];
        }
        layout.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  layout.map = std::move(map);
  return layout;
}

}  // namespace

PhfHashes phf_hashes(std::string_view key, uint64_t hash_key) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  const SipHash128 h = siphash13_128(0, hash_key, {bytes, key.size()});
  return {static_cast<uint32_t>(h.h1 >> 32), static_cast<uint32_t>(h.h1), static_cast<uint32_t>(h.h2)};
}

// A key outside the table also gets an index below `entry_count`, so the caller has to compare the
// stored key.
uint32_t phf_index(const PhfHashes& hashes, std::span<const PhfDisplacement> displacements, uint32_t entry_count) {
  const PhfDisplacement& d = displacements[hashes.g % displacements.size()];
  return displaced(hashes, d.d1, d.d2, entry_count);
}

std::optional<PhfLayout> build_phf(std::span<const std::string_view> keys) {
  if (keys.empty()) return std::nullopt;
  std::set<std::string_view> distinct(keys.begin(), keys.end());
  // Equal keys have equal hashes under every hash key, so no displacement could part them.
  if (distinct.size() != keys.size()) return std::nullopt;
  uint64_t state = 0x6f7276616e65ULL;
  for (int attempt = 0; attempt < kMaxHashKeyAttempts; ++attempt) {
    if (auto layout = try_hash_key(keys, next_candidate(state))) return layout;
  }
  return std::nullopt;
}

}  // namespace orvane
