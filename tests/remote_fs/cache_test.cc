// The listing and head caches: keys, weights, capacity, time to live and
// invalidation. The caches are process-wide, so every case uses host keys of
// its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "remote_fs/cache.h"
#include "remote_fs/read_commands.h"

namespace orvane::remote_fs {
namespace {

// Fills the two caches with listings of a chosen number of entries and heads of a chosen text
// length, then checks what can still be read back. The entries are all alike, so the count alone
// sets a listing's weight and a test can land just under or over the capacity. A lookup answers
// null for a miss, which keeps a cached empty listing apart from an absent one. Time is moved by a
// clock offset instead of waiting.
std::vector<RemoteFsEntry> entries(size_t n) {
  return std::vector<RemoteFsEntry>(n, RemoteFsEntry{"e", RemoteFsKind::File, 1, 1, 0100644, std::nullopt});
}

RemoteFsHead head_of(size_t b64_len) { return RemoteFsHead{std::string(b64_len, 'A'), false, b64_len}; }

// The user and host go into the key as typed: blanks stay, capitals stay, and an empty user still
// leaves the "@". The "thumb:256:" prefix keeps a thumbnail's key apart from that of the file
// itself.
TEST(RemoteFsCache, HostKeyAndThumbnailPath) {
  RemoteConfig cfg;
  cfg.username = "";
  cfg.host = "Example.org";
  cfg.port = 22;
  EXPECT_EQ(host_key(cfg), "@Example.org:22");
  cfg.username = " ops ";
  cfg.port = 2222;
  EXPECT_EQ(host_key(cfg), " ops @Example.org:2222");
  EXPECT_EQ(thumbnail_path_part(256, "/srv/a.png"), "thumb:256:/srv/a.png");
}

TEST(RemoteFsCache, WeightsAndCapacity) {
  // An entry weighs 200, so 87,381 of them make 17,476,200, which is 66 below the capacity. One
  // more entry gives 17,476,400 and no longer fits.
  EXPECT_EQ(kCacheCapacityWeight, 17'476'266u);
  EXPECT_EQ(listing_weight(entries(87'381)), 17'476'200u);
  EXPECT_EQ(head_weight(head_of(136)), 264u);

  const auto fits = make_cache_key("cap@h:1", "/fits", 0);
  const auto too_big = make_cache_key("cap@h:1", "/too-big", 0);
  const auto empty = make_cache_key("cap@h:1", "/empty", 0);
  remote_fs_listing_insert(fits, entries(87'381));
  remote_fs_listing_insert(too_big, entries(87'382));
  remote_fs_listing_insert(empty, {});
  EXPECT_EQ(remote_fs_listing_get(too_big), nullptr);
  ASSERT_NE(remote_fs_listing_get(empty), nullptr);
  EXPECT_TRUE(remote_fs_listing_get(empty)->empty());
  // The full one was pushed out by nothing heavier: it is still there.
  ASSERT_NE(remote_fs_listing_get(fits), nullptr);
  EXPECT_EQ(remote_fs_listing_get(fits)->size(), 87'381u);
  // Another full-size listing does not fit beside it: the older one goes.
  const auto second = make_cache_key("cap@h:1", "/second", 0);
  remote_fs_listing_insert(second, entries(87'381));
  EXPECT_EQ(remote_fs_listing_get(fits), nullptr);
  EXPECT_NE(remote_fs_listing_get(second), nullptr);
  // The caches outlive this test, so the listing that nearly fills one is dropped here.
  remote_fs_cache_invalidate("cap@h:1", "/second");
}

TEST(RemoteFsCache, KeysAreTextsNeverNormalised) {
  const std::string h = "keys@h:22";
  remote_fs_listing_insert(make_cache_key(h, "/srv", 0), entries(1));
  for (const char* other : {"/srv/", "//srv", "~/srv", "/srv/."}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(remote_fs_listing_get(make_cache_key(h, other, 0)), nullptr);
  }
  EXPECT_EQ(remote_fs_listing_get(make_cache_key("keys@h:23", "/srv", 0)), nullptr);
  EXPECT_EQ(remote_fs_listing_get(make_cache_key("Keys@h:22", "/srv", 0)), nullptr);
  // Shows that the misses above came from the differing keys and not from a lost entry.
  EXPECT_NE(remote_fs_listing_get(make_cache_key(h, "/srv", 0)), nullptr);
}

TEST(RemoteFsCache, InvalidationByHostAndPath) {
  const std::string h = "inv@h:22";
  remote_fs_listing_insert(make_cache_key(h, "/srv", 0), entries(1));
  remote_fs_listing_insert(make_cache_key(h, "/srv/", 0), entries(1));
  remote_fs_listing_insert(make_cache_key(h, "/srv/sub", 0), entries(1));
  remote_fs_cache_insert(make_cache_key(h, "/srv/a.png", 1), head_of(8));
  remote_fs_cache_insert(make_cache_key(h, "/srv/a.png", 2), head_of(8));
  remote_fs_cache_insert(make_cache_key(h, thumbnail_path_part(64, "/srv/a.png"), 2), head_of(8));

  // Only the exact path goes: neither the same folder with a trailing slash nor anything below it
  // is touched.
  remote_fs_cache_invalidate(h, "/srv");
  EXPECT_EQ(remote_fs_listing_get(make_cache_key(h, "/srv", 0)), nullptr);
  EXPECT_NE(remote_fs_listing_get(make_cache_key(h, "/srv/", 0)), nullptr);
  EXPECT_NE(remote_fs_listing_get(make_cache_key(h, "/srv/sub", 0)), nullptr);

  // The number in the key plays no part here, so the entries for 1 and 2 both go. The thumbnail
  // stays because its path text is "thumb:64:/srv/a.png".
  remote_fs_cache_invalidate(h, "/srv/a.png");
  EXPECT_EQ(remote_fs_cache_get(make_cache_key(h, "/srv/a.png", 1)), nullptr);
  EXPECT_EQ(remote_fs_cache_get(make_cache_key(h, "/srv/a.png", 2)), nullptr);
  EXPECT_NE(remote_fs_cache_get(make_cache_key(h, thumbnail_path_part(64, "/srv/a.png"), 2)), nullptr);
  // Nothing to invalidate is no error.
  remote_fs_cache_invalidate("nobody@h:1", "/none");
}

// An entry is served at 299 s and gone at exactly 300 s.
TEST(RemoteFsCache, TimeToLiveFromTheInsertNotTheRead) {
  const auto key = make_cache_key("ttl@h:22", "/d", 0);
  remote_fs_listing_insert(key, entries(2));
  set_cache_clock_offset_for_test(std::chrono::seconds(299));
  EXPECT_NE(remote_fs_listing_get(key), nullptr);  // a read does not extend it
  set_cache_clock_offset_for_test(std::chrono::seconds(300));
  EXPECT_EQ(remote_fs_listing_get(key), nullptr);
  // A replacing insert starts the 300 s again.
  remote_fs_listing_insert(key, entries(1));
  // The offset counts from the real clock, not from the last offset. The second insert was made at
  // 300, so 599 is 299 s later and still in time.
  set_cache_clock_offset_for_test(std::chrono::seconds(599));
  ASSERT_NE(remote_fs_listing_get(key), nullptr);
  EXPECT_EQ(remote_fs_listing_get(key)->size(), 1u);
  // The offset would otherwise stay in force for tests that run later in this process.
  set_cache_clock_offset_for_test(std::chrono::seconds(0));
}

TEST(RemoteFsCache, HeadServesOnlyWhenLongEnough) {
  struct Case {
    size_t b64_len;
    uint32_t max_bytes;
    bool serves;
  };
  // Four base64 characters carry three bytes, so 1336 characters hold 1336 / 4 * 3 = 1002 bytes:
  // enough for a request of 1002, not for 1003. Likewise 4 characters serve 3 bytes but not 4, and
  // an empty head serves only a request for 0.
  const Case kCases[] = {
      {136, 4194304, false}, {0, 0, true},       {1336, 10, true}, {1336, 1000, true},
      {1336, 1002, true},    {1336, 1003, false},   {4, 1, true},       {4, 3, true},     {4, 4, false},
      {5592408, 4294967295u, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.b64_len) + " " + std::to_string(c.max_bytes));
    EXPECT_EQ(cached_head_serves(head_of(c.b64_len), c.max_bytes), c.serves);
  }
}

}  // namespace
}  // namespace orvane::remote_fs
