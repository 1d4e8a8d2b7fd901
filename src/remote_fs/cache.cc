/*
 * Keeps recent directory listings and file heads in memory, in two instances of one template with
 * a mutex each. An instance holds its entries in a list in insert order, an index from key to list
 * position and the running sum of weights, and these three must change together. Expired entries
 * leave when they are looked up or at the next insert, which then trims the oldest until the sum
 * fits. Values are shared pointers, so a reader keeps its value even after the entry is erased.
 */
#include "remote_fs/cache.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>

namespace orvane::remote_fs {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kMaxWeight = std::numeric_limits<uint32_t>::max();

std::atomic<int64_t> g_clock_offset_seconds{0};

Clock::time_point now() { return Clock::now() + std::chrono::seconds(g_clock_offset_seconds.load()); }

struct KeyHash {
  // The shifts make the order of the parts count, so host and path are not interchangeable; keys
  // whose hashes collide are told apart by CacheKey's equality.
  size_t operator()(const CacheKey& k) const {
    size_t h = std::hash<std::string>{}(k.host_key);
    h ^= std::hash<std::string>{}(k.path) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<uint64_t>{}(k.number) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

}  // namespace

namespace detail {

template <class V>
class TtlCache {
 public:
  std::shared_ptr<const V> get(const CacheKey& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    // An entry aged exactly 300 s is already expired.
    if (now() - it->second->stored >= kCacheTimeToLive) {
      erase_locked(it->second);
      return nullptr;
    }
    return it->second->value;
  }

  void insert(const CacheKey& key, std::shared_ptr<const V> value, uint32_t weight) {
    std::lock_guard lock(mu_);
    // The old entry goes even when the new value proves too heavy to keep, so a later get misses
    // instead of returning the replaced value.
    if (auto it = index_.find(key); it != index_.end()) erase_locked(it->second);
    // An entry heavier than the whole cache is never kept.
    if (weight > kCacheCapacityWeight) return;
    order_.push_back(Entry{key, std::move(value), weight, now()});
    // List iterators stay valid while other entries come and go, which is what lets the index
    // store them.
    index_[key] = std::prev(order_.end());
    total_ += weight;
    // Expired entries go first, so live ones are dropped only if the sum is still too large. The
    // new entry is last in the list and fits by itself, so trimming never reaches it.
    drop_expired_locked();
    while (total_ > kCacheCapacityWeight && !order_.empty()) erase_locked(order_.begin());
  }

  void invalidate(std::string_view host_key, std::string_view path) {
    std::lock_guard lock(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      // Taken before the erase, which invalidates the current iterator. The whole list is scanned
      // because the index can only find a key whose number is known.
      auto next = std::next(it);
      if (it->key.host_key == host_key && it->key.path == path) erase_locked(it);
      it = next;
    }
  }

 private:
  struct Entry {
    CacheKey key;
    std::shared_ptr<const V> value;
    uint32_t weight;
    Clock::time_point stored;
  };
  using Iter = typename std::list<Entry>::iterator;

  // The caller holds mu_. The index entry must go first, because its key is read from the list
  // node that the last step destroys.
  void erase_locked(Iter it) {
    total_ -= it->weight;
    index_.erase(it->key);
    order_.erase(it);
  }

  // Entries are kept in insert order, so the expired ones are at the front.
  void drop_expired_locked() {
    const auto t = now();
    while (!order_.empty() && t - order_.front().stored >= kCacheTimeToLive) erase_locked(order_.begin());
  }

  std::mutex mu_;
  std::list<Entry> order_;
  std::unordered_map<CacheKey, Iter, KeyHash> index_;
  uint64_t total_ = 0;
};

}  // namespace detail

namespace {

struct RemoteFsCaches {
  detail::TtlCache<std::vector<RemoteFsEntry>> listings;
  detail::TtlCache<RemoteFsHead> heads;
};

RemoteFsCaches& caches() {
  static RemoteFsCaches* c = new RemoteFsCaches();
  return *c;
}

}  // namespace

std::string host_key(const RemoteConfig& cfg) {
  return cfg.username + "@" + cfg.host + ":" + std::to_string(cfg.port);
}

CacheKey make_cache_key(std::string_view host_key, std::string_view path, uint64_t number) {
  return CacheKey{std::string(host_key), std::string(path), number};
}

// Keeps thumbnails apart from heads in their shared cache. Invalidation compares the whole text,
// so a thumbnail is matched by this form and not by its plain path.
std::string thumbnail_path_part(uint32_t max_dim, std::string_view path) {
  return "thumb:" + std::to_string(max_dim) + ":" + std::string(path);
}

uint32_t listing_weight(const std::vector<RemoteFsEntry>& entries) {
  // 87,381 entries weigh 17,476,200 and still fit the cache; one more gives 17,476,400, and the
  // listing is not kept.
  return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(entries.size()) * 200, kMaxWeight));
}

uint32_t head_weight(const RemoteFsHead& head) {
  return static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(head.bytes_b64.size()) + 128, kMaxWeight));
}

SharedListing remote_fs_listing_get(const CacheKey& key) { return caches().listings.get(key); }

void remote_fs_listing_insert(const CacheKey& key, std::vector<RemoteFsEntry> entries) {
  // Computed before the move below, which takes the entries out of the vector.
  const uint32_t weight = listing_weight(entries);
  caches().listings.insert(key, std::make_shared<const std::vector<RemoteFsEntry>>(std::move(entries)), weight);
}

SharedHead remote_fs_cache_get(const CacheKey& key) { return caches().heads.get(key); }

void remote_fs_cache_insert(const CacheKey& key, RemoteFsHead head) {
  const uint32_t weight = head_weight(head);
  caches().heads.insert(key, std::make_shared<const RemoteFsHead>(std::move(head)), weight);
}

void remote_fs_cache_invalidate(std::string_view host_key, std::string_view path) {
  caches().listings.invalidate(host_key, path);
  caches().heads.invalidate(host_key, path);
}

void set_cache_clock_offset_for_test(std::chrono::seconds offset) { g_clock_offset_seconds.store(offset.count()); }

}  // namespace orvane::remote_fs
