#pragma once
// The two process-wide caches of the remote_fs commands: directory listings,
// and heads and thumbnails. Keyed by (host key, path text, number); paths are
// compared as texts, never normalised. Each cache is bounded by a total
// weight and keeps an entry for 300 s from its insert (reads do not extend
// it); under size pressure the oldest inserts go first. Values are stored once, immutable, and handed out shared.
//
// Every operation is safe from any thread and never fails; none waits for
// remote work. The caches are created on first use and never destroyed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/remote_config.h"
#include "remote_fs/records.h"

namespace orvane::remote_fs {

struct CacheKey {
  std::string host_key;
  std::string path;
  uint64_t number = 0;
  bool operator==(const CacheKey&) const = default;
};

// username as passed, "@", host, ":", port in decimal.
std::string host_key(const RemoteConfig& cfg);
CacheKey make_cache_key(std::string_view host_key, std::string_view path, uint64_t number);
// "thumb:<maxDim>:<path>", the path part of a thumbnail's key.
std::string thumbnail_path_part(uint32_t max_dim, std::string_view path);

using SharedListing = std::shared_ptr<const std::vector<RemoteFsEntry>>;
using SharedHead = std::shared_ptr<const RemoteFsHead>;

inline constexpr uint32_t kCacheCapacityWeight = 52'428'800 / 3;  // 17,476,266
inline constexpr std::chrono::seconds kCacheTimeToLive{300};

// Entries × 200, saturating at 2^32 - 1.
uint32_t listing_weight(const std::vector<RemoteFsEntry>& entries);
// bytes_b64 length + 128, saturating at 2^32 - 1.
uint32_t head_weight(const RemoteFsHead& head);

SharedListing remote_fs_listing_get(const CacheKey& key);
void remote_fs_listing_insert(const CacheKey& key, std::vector<RemoteFsEntry> entries);
SharedHead remote_fs_cache_get(const CacheKey& key);
void remote_fs_cache_insert(const CacheKey& key, RemoteFsHead head);
// Removes every entry of both caches whose host key and path equal these,
// whatever its number.
void remote_fs_cache_invalidate(std::string_view host_key, std::string_view path);

// For tests: a clock offset added to steady_clock::now() by both caches, so
// that expiry can be checked without waiting 300 s.
void set_cache_clock_offset_for_test(std::chrono::seconds offset);

}  // namespace orvane::remote_fs
