// Release manifests against the test release server: what is asked, what is
// cached, and the offline fallback when the server cannot be reached.
#include <gtest/gtest.h>

#include "core/settings.h"
#include "launch/manifest_fetch.h"
#include "launch/package_cache.h"
#include "launch/release_root.h"
#include "launch/texts.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace orvane::launch {
namespace {

namespace fs = std::filesystem;
using testing::emitted_lines;
using testing::log_messages;
using testing::ReleaseRoot;
using testing::ScopedEnv;
using testing::TempHome;
using testing::TestReleaseServer;

// Fetches release manifests from a local server started for each test and compares the returned
// manifest, the cache files, the emitted lines and the log. SetUp publishes one legacy, one app
// and one runtime package, then points the release server setting at the running server. Tests go
// offline by replacing that setting with a closed port while the server itself keeps running. The
// fallback tests depend on order: an online fetch fills the manifest cache, the setting is
// switched, and package files are then put into the cache to decide whether the cached manifest
// may be used.
class ManifestFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests build matching cached packages by repeating the same two arguments, here 3000 and
    // 1, so a change to these numbers has to be made there as well.
    legacy_ = root_.add_package("orvane-dev-server-1.0.0.tar.gz", testing::package_bytes(3000, 1), "1.0.0");
    app_ = root_.add_package("orvane-dev-app-1.0.0.tar.gz", testing::package_bytes(2000, 2), "1.0.0");
    runtime_ = root_.add_package("orvane-dev-runtime-linux-x64-1.0.0.tar.gz", testing::package_bytes(1000, 3), "1.0.0");
    // The platform and the requirements digest are set before put_manifest gets the manifests, so
    // the equality checks below cover these fields too.
    runtime_.platform = "linux-x64";
    app_.requirements_sha256 = std::string(64, 'c');
    root_.put_manifest("v1", "server/latest.json", legacy_);
    root_.put_manifest("v1", "server/app/latest.json", app_);
    root_.put_manifest("v1", "server/runtime/latest-linux-x64.json", runtime_);
    // The server has to exist before the next line can read its host and port.
    server_.emplace(root_.path());
    env_.emplace(kReleaseServerVariable, server_->host_port());
  }

  // Points the setting at a port where nothing listens.
  void make_unreachable() { env_.emplace(kReleaseServerVariable, "127.0.0.1:" + std::to_string(testing::closed_local_port())); }

  // The manifest as a client receives it, with the running server's base URL applied. Compare
  // fetched results with this and not with the stored copy.
  ServerReleaseManifest served(const ServerReleaseManifest& m) const { return testing::served(m, server_->base_url()); }

  // Puts `bytes` into the cache at `path` (or the legacy cache path of `m`).
  static void cache_package(const fs::path& path, const std::string& bytes) { testing::write_file(path, bytes); }

  // Members are destroyed in reverse order: the setting goes before the server, and the server
  // before the release root it serves from.
  TempHome home_;
  ReleaseRoot root_;
  std::optional<TestReleaseServer> server_;
  std::optional<ScopedEnv> env_;
  HeadlessHost host_;
  ServerReleaseManifest legacy_, app_, runtime_;
};

TEST_F(ManifestFetchTest, FetchesWithNoCacheHeadersAndKeepsTheCacheFile) {
  auto legacy = fetch_server_release_manifest(host_);
  ASSERT_TRUE(legacy.has_value()) << display_desktop_error(legacy.error());
  EXPECT_EQ(*legacy, served(legacy_));
  auto app = fetch_split_manifest(host_, PackageKind::kApp, app_manifest_url(), std::nullopt);
  ASSERT_TRUE(app.has_value()) << display_desktop_error(app.error());
  EXPECT_EQ(*app, served(app_));
  auto runtime = fetch_split_manifest(host_, PackageKind::kRuntime, *runtime_manifest_url("linux-x64"), "linux-x64");
  ASSERT_TRUE(runtime.has_value()) << display_desktop_error(runtime.error());
  EXPECT_EQ(*runtime, served(runtime_));

  const auto log = server_->access_log();
  // An ASSERT, because the loop indexes three entries. The exact count also shows that one fetch
  // makes one request.
  ASSERT_EQ(log.size(), 3u);
  const char* paths[] = {"/server/latest.json", "/server/app/latest.json", "/server/runtime/latest-linux-x64.json"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(log[i].method, "GET");
    EXPECT_EQ(log[i].path, paths[i]);
    EXPECT_EQ(log[i].header("cache-control"), "no-cache");
    EXPECT_EQ(log[i].header("pragma"), "no-cache");
  }

  const fs::path cache = home_.app_data() / "server-releases";
  // The cache holds the manifest as serialize_release_manifest writes it, not the bytes of the
  // answer. The runtime file name carries no platform although the URL does, so a cached runtime
  // manifest may belong to another platform.
  EXPECT_EQ(testing::read_file_if_present(cache / "latest.json"), serialize_release_manifest(*legacy));
  EXPECT_EQ(testing::read_file_if_present(cache / "app/latest.json"), serialize_release_manifest(*app));
  EXPECT_EQ(testing::read_file_if_present(cache / "runtime/latest.json"), serialize_release_manifest(*runtime));
  EXPECT_EQ(*load_cached_release_manifest(), *legacy);

  EXPECT_EQ(emitted_lines(host_), (std::vector<std::string>{"检查远端安装包版本...", "检查远端 app 包版本...",
                                                             "检查远端 runtime 包版本..."}));
  const std::string base = server_->base_url();
  // The whole log is compared, so a successful fetch writes one line, with the full URL, and
  // nothing about its outcome.
  EXPECT_EQ(log_messages(home_.app_data()),
            (std::vector<std::string>{"fetch_server_release_manifest manifest=" + base + "/server/latest.json",
                                      "fetch_split_manifest kind=app manifest=" + base + "/server/app/latest.json",
                                      "fetch_split_manifest kind=runtime manifest=" + base +
                                          "/server/runtime/latest-linux-x64.json"}));
}

TEST_F(ManifestFetchTest, BadAnswersAreErrorsAndLeaveTheCacheAlone) {
  // A good fetch first, so that there is a cached manifest for the bad answers to damage.
  ASSERT_TRUE(fetch_server_release_manifest(host_).has_value());
  const auto cached = testing::read_file_if_present(release_manifest_cache_path());

  // Well-formed JSON with too few fields: it is refused while parsing, and the message does not
  // say which field is absent.
  root_.put_text("v1", "server/latest.json", R"({"version": "2.0.0", "url": "u"})");
  auto parse = fetch_server_release_manifest(host_);
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(display_desktop_error(parse.error()), "解析远端安装包信息失败: error decoding response body");

  ASSERT_TRUE(server_->set(R"({"mode": "404"})"));
  // The error comes back although a good manifest is cached. For the legacy package the fallback
  // belongs to server_release_manifest, not to this function.
  auto missing = fetch_server_release_manifest(host_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(display_desktop_error(missing.error()), "获取远端安装包信息失败: HTTP status 404 Not Found");
  auto split = fetch_split_manifest(host_, PackageKind::kApp, app_manifest_url(), std::nullopt);
  ASSERT_FALSE(split.has_value());
  EXPECT_EQ(display_desktop_error(split.error()), "获取远端 app 包信息失败: HTTP status 404 Not Found");

  EXPECT_EQ(testing::read_file_if_present(release_manifest_cache_path()), cached);
}

TEST_F(ManifestFetchTest, UnreachableServerFallsBackToACachedLegacyManifestOnlyWithItsPackage) {
  // Nothing cached: the fetch error itself.
  make_unreachable();
  // Only the start of the message is compared, because the rest is the connection error's own
  // text.
  auto none = server_release_manifest(host_);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(display_desktop_error(none.error()).starts_with("获取远端安装包信息失败: ")) << display_desktop_error(none.error());

  // A cached manifest without its package.
  env_.emplace(kReleaseServerVariable, server_->host_port());
  // Back online for one fetch, whose purpose is to write the cached manifest.
  ASSERT_TRUE(fetch_server_release_manifest(host_).has_value());
  make_unreachable();
  auto no_package = server_release_manifest(host_);
  ASSERT_FALSE(no_package.has_value());
  // With a manifest in the cache the error is no longer the fetch error but the one about the
  // unusable cached package.
  EXPECT_EQ(display_desktop_error(no_package.error()), "缓存安装包不可用");

  // A package that does not match its manifest.
  const fs::path package = *legacy_package_cache_path("1.0.0");
  // The same length of 3000 bytes with other content, so a comparison of sizes alone would accept
  // it.
  cache_package(package, testing::package_bytes(3000, 99));
  EXPECT_EQ(display_desktop_error(server_release_manifest(host_).error()), "缓存安装包不可用");

  // The package as the manifest states it.
  cache_package(package, testing::package_bytes(3000, 1));
  auto offline = server_release_manifest(host_);
  ASSERT_TRUE(offline.has_value()) << display_desktop_error(offline.error());
  // The offline result still carries the URL of the server it was fetched from, not the closed
  // port in the setting.
  EXPECT_EQ(*offline, served(legacy_));
  EXPECT_EQ(emitted_lines(host_).back(), "更新服务暂不可用，使用缓存版本信息 1.0.0");
}

TEST_F(ManifestFetchTest, ACachedDigestInUpperCaseNeverVerifies) {
  auto upper = served(legacy_);
  // toupper is undefined for negative char values, hence the cast to unsigned char. The digest
  // keeps its value and changes only its spelling.
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  testing::write_file(release_manifest_cache_path(), serialize_release_manifest(upper));
  // The package bytes are the right ones, which leaves the letter case as the reason for the
  // refusal.
  cache_package(*legacy_package_cache_path("1.0.0"), testing::package_bytes(3000, 1));
  make_unreachable();
  auto r = server_release_manifest(host_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_desktop_error(r.error()), "缓存安装包不可用");
}

TEST_F(ManifestFetchTest, UnreachableServerFallsBackToACachedSplitManifestByItsPackage) {
  // Both fetches are there to fill the split manifest caches. Unlike the legacy pair,
  // fetch_split_manifest does the fallback itself.
  ASSERT_TRUE(fetch_split_manifest(host_, PackageKind::kApp, app_manifest_url(), std::nullopt).has_value());
  ASSERT_TRUE(
      fetch_split_manifest(host_, PackageKind::kRuntime, *runtime_manifest_url("linux-x64"), "linux-x64").has_value());
  make_unreachable();
  // The URLs are built after the switch because they follow the setting. Built earlier, they would
  // still reach the running server.
  const std::string app_url = app_manifest_url();
  const std::string x64_url = *runtime_manifest_url("linux-x64");
  const std::string arm_url = *runtime_manifest_url("linux-arm64");

  // Nothing in the package cache: the fetch error.
  auto none = fetch_split_manifest(host_, PackageKind::kApp, app_url, std::nullopt);
  // The app manifest is cached here, but without its package the caller gets the fetch error and
  // not a message about the cache.
  ASSERT_FALSE(none.has_value());
  const std::string fetch_error = display_desktop_error(none.error());
  EXPECT_TRUE(fetch_error.starts_with("获取远端 app 包信息失败: ")) << fetch_error;

  // The app package under its current name.
  cache_package(*split_package_cache_path(PackageKind::kApp, app_, std::nullopt), testing::package_bytes(2000, 2));
  auto app = fetch_split_manifest(host_, PackageKind::kApp, app_url, std::nullopt);
  ASSERT_TRUE(app.has_value());
  EXPECT_EQ(*app, served(app_));
  EXPECT_EQ(emitted_lines(host_).back(), "更新服务暂不可用，使用本机缓存 app 包 1.0.0");
  EXPECT_TRUE(log_messages(home_.app_data()).back().starts_with("split manifest fetch failed, using cache: 获取远端 app 包信息失败: "));

  // The runtime package only under the older name.
  cache_package(*older_split_package_cache_path(PackageKind::kRuntime, runtime_, "linux-x64"),
                testing::package_bytes(1000, 3));
  // The package lies under the older name alone, so the wording of the emitted line and of the log
  // shows which lookup found it.
  auto runtime = fetch_split_manifest(host_, PackageKind::kRuntime, x64_url, "linux-x64");
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(emitted_lines(host_).back(), "更新服务暂不可用，使用旧缓存 runtime 包 1.0.0");
  EXPECT_TRUE(log_messages(home_.app_data()).back().starts_with("split manifest fetch failed, using legacy cache: "));

  // The cached runtime manifest is for linux-x64: another platform finds no
  // package under its names.
  auto arm = fetch_split_manifest(host_, PackageKind::kRuntime, arm_url, "linux-arm64");
  ASSERT_FALSE(arm.has_value());
  EXPECT_TRUE(display_desktop_error(arm.error()).starts_with("获取远端 runtime 包信息失败: "));
}

TEST_F(ManifestFetchTest, ADamagedCacheFileCountsAsNone) {
  // JSON cut off in the middle, as an interrupted write could leave it. The result is the plain
  // fetch error, with no parse error for the cache file.
  testing::write_file(split_manifest_cache_path(PackageKind::kApp), "{\"version\": ");
  make_unreachable();
  auto r = fetch_split_manifest(host_, PackageKind::kApp, app_manifest_url(), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(display_desktop_error(r.error()).starts_with("获取远端 app 包信息失败: "));
  EXPECT_EQ(load_cached_release_manifest(), std::nullopt);
}

// A manifest request that gets no answer ends with the time-out, not a hang.
TEST_F(ManifestFetchTest, AStalledServerEndsInTheTimeOut) {
  ASSERT_TRUE(server_->set(R"({"mode": "stall"})"));
  // steady_clock does not jump when the system time is changed, so the measured span holds.
  const auto start = std::chrono::steady_clock::now();
  auto r = fetch_server_release_manifest(host_, TransferLimits{std::chrono::milliseconds(1500), {}});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(display_desktop_error(r.error()).starts_with("获取远端安装包信息失败: ")) << display_desktop_error(r.error());
  // The lower bound, 100 ms under the limit of 1500 ms, shows that the request really waited. The
  // upper one leaves room for a slow machine.
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

}  // namespace
}  // namespace orvane::launch
