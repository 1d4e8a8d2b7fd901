// Package downloads against the test release server (and, for answers it
// cannot give, the canned loopback server): cache reuse, status and digest
// checks, progress, time-outs and downloads running at once.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "core/settings.h"
#include "launch/manifest_fetch.h"
#include "launch/package_cache.h"
#include "launch/package_download.h"
#include "launch/release_root.h"
#include "launch/texts.h"
#include "support/loopback_http_server.h"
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

// Downloads packages through download_split_package and download_server_release and checks the
// outcome from several sides: the returned path or error, the file at the target, leftover
// temporary files, the emitted and logged lines, and the number of requests the server saw. SetUp
// publishes an app package and a legacy package, starts the server and works out where the app
// package belongs in the cache. Server modes then produce the failures, and a canned loopback
// server gives the other answers. Where a test downloads twice, the state of the cached file after
// the first run decides whether a second request is made.
constexpr uint64_t kMiB = 1024 * 1024;

// Every file under `dir` whose name ends in "tar.gz.tmp".
std::vector<fs::path> temp_files(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // A cache directory that does not exist yet counts as holding no temporary files, so callers may
  // ask before anything was written.
  if (!fs::exists(dir, ec)) return out;
  // Recursive, because the cache has subdirectories such as app and runtime.
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename().string().ends_with("tar.gz.tmp")) out.push_back(e.path());
  }
  return out;
}

// "<prefix><0..100>%..."
bool is_percentage_line(const std::string& line, const std::string& prefix) {
  if (!line.starts_with(prefix) || !line.ends_with("%...")) return false;
  // The 4 is the length of "%...". With the prefix "下载 app 包 " the line "下载 app 包 87%..." leaves
  // "87".
  const std::string number = line.substr(prefix.size(), line.size() - prefix.size() - 4);
  // The checks run from left to right: std::stoi is reached only with one to three digits, so it
  // cannot throw, and the last comparison then refuses values such as 101.
  return !number.empty() && number.size() <= 3 && number.find_first_not_of("0123456789") == std::string::npos &&
         std::stoi(number) <= 100;
}

// Fixture with one published package of each kind. The app package gets no manifest on the server,
// because its tests hand app_ straight to the download; the legacy one needs its manifest, which
// download_server_release fetches first.
class PackageDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_bytes_ = testing::package_bytes(300'000, 7);
    app_ = root_.add_package("orvane-dev-app-1.0.0.tar.gz", app_bytes_, "1.0.0");
    legacy_bytes_ = testing::package_bytes(200'000, 8);
    legacy_ = root_.add_package("orvane-dev-server-1.0.0.tar.gz", legacy_bytes_, "1.0.0");
    root_.put_manifest("v1", "server/latest.json", legacy_);
    server_.emplace(root_.path());
    env_.emplace(kReleaseServerVariable, server_->host_port());
    // The server's address is known only once it runs, so the URL is filled in here, after the
    // start. The cache path is then taken from the finished manifest.
    app_ = testing::served(app_, server_->base_url());
    target_ = *split_package_cache_path(PackageKind::kApp, app_, std::nullopt);
  }

  std::expected<fs::path, DesktopError> download_app(const TransferLimits& limits = {}) {
    return download_split_package(host_, app_, target_, "app 包", limits);
  }
  // Counts the requests for the app package's path, which tells a download from a reuse of the
  // cached file.
  size_t package_requests() const { return server_->requests_for("/packages/orvane-dev-app-1.0.0.tar.gz").size(); }
  fs::path cache_dir() const { return home_.app_data() / "server-releases"; }

  TempHome home_;
  ReleaseRoot root_;
  std::optional<TestReleaseServer> server_;
  std::optional<ScopedEnv> env_;
  HeadlessHost host_;
  std::string app_bytes_, legacy_bytes_;
  ServerReleaseManifest app_, legacy_;
  fs::path target_;
};

TEST_F(PackageDownloadTest, DownloadsVerifiesAndThenReusesTheCachedCopy) {
  auto first = download_app();
  ASSERT_TRUE(first.has_value()) << display_desktop_error(first.error());
  EXPECT_EQ(*first, target_);
  EXPECT_EQ(testing::read_file_if_present(target_), app_bytes_);
  EXPECT_TRUE(temp_files(cache_dir()).empty());
  // The start text, then one percentage after the first piece (300 kB is
  // less than 25 MiB).
  const auto lines = emitted_lines(host_);
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  // 300000 bytes are about 0.29 MiB and show as 0 MB. The digest is shortened to its first 12
  // characters.
  EXPECT_EQ(lines[0], "下载 app 包 1.0.0 (" + app_.sha256.substr(0, 12) + ")，约 0 MB...");
  // The exact number depends on how much the first piece carried, so only the form and the range
  // are checked.
  EXPECT_TRUE(is_percentage_line(lines[1], "下载 app 包 ")) << lines[1];
  EXPECT_TRUE(std::regex_match(log_messages(home_.app_data()).back(),
                               std::regex("app 包 下载完成，用时 [0-9]+ms bytes=300000 path=" + target_.string())))
      << log_messages(home_.app_data()).back();
  EXPECT_EQ(package_requests(), 1u);
  const auto request = server_->requests_for("/packages/orvane-dev-app-1.0.0.tar.gz")[0];
  EXPECT_EQ(request.header("cache-control"), "no-cache");
  EXPECT_EQ(request.header("pragma"), "no-cache");

  // Second time: from the cache, no request.
  auto again = download_app();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(package_requests(), 1u);
  EXPECT_EQ(emitted_lines(host_).back(), "app 包 1.0.0 已缓存");
  EXPECT_TRUE(std::regex_match(log_messages(home_.app_data()).back(),
                               std::regex("app 包 使用本机缓存，用时 [0-9]+ms path=" + target_.string())));

  // A cached file with another digest is replaced.
  testing::write_file(target_, "stale");
  // The file is there but does not match, so reuse depends on the digest and not on the file's
  // presence.
  ASSERT_TRUE(download_app().has_value());
  EXPECT_EQ(package_requests(), 2u);
  EXPECT_EQ(testing::read_file_if_present(target_), app_bytes_);
}

TEST_F(PackageDownloadTest, AWrongDigestLeavesNoFileAndNamesBothDigests) {
  ASSERT_TRUE(server_->set(R"({"mode": "bad-checksum"})"));
  // An older file lies at the target, so the check at the end also shows that a failed download
  // removes it.
  testing::write_file(target_, "stale");
  auto r = download_app();
  ASSERT_FALSE(r.has_value());
  std::string flipped = app_bytes_;
  // Repeats the change the server makes in this mode, to work out the digest it must lead to: the
  // first, middle and last byte are inverted, here at 0, 150000 and 299999. The length stays the
  // same, so the digest is what gives the damage away.
  for (size_t i : {size_t{0}, flipped.size() / 2, flipped.size() - 1}) flipped[i] = static_cast<char>(flipped[i] ^ 0xFF);
  EXPECT_EQ(display_desktop_error(r.error()),
            "app 包 校验失败: expected " + app_.sha256 + ", got " + sha256_hex(flipped));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(temp_files(cache_dir()).empty());
}

TEST_F(PackageDownloadTest, AnUpperCaseManifestDigestNeverVerifies) {
  auto upper = app_;
  for (auto& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The bytes arrive undamaged and the manifest differs in letter case alone, yet the comparison
  // fails, and the message quotes the digest as the manifest spells it.
  auto r = download_split_package(host_, upper, target_, "app 包");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(display_desktop_error(r.error()).starts_with("app 包 校验失败: expected " + upper.sha256 + ", got "));
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(PackageDownloadTest, OnlyStatus200IsAPackage) {
  ASSERT_TRUE(server_->set(R"({"mode": "404"})"));
  auto missing = download_app();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(display_desktop_error(missing.error()), "下载 app 包 失败: HTTP 404 Not Found");

  // Answers the release server does not give: other 2xx and 3xx statuses.
  testing::LoopbackHttpServer canned;
  const struct {
    int status;
    std::string expected;
  } cases[] = {
      {206, "下载 app 包 失败: HTTP 206 Partial Content"},
      {204, "下载 app 包 失败: HTTP 204 No Content"},
      {304, "下载 app 包 失败: HTTP 304 Not Modified"},
      {201, "下载 app 包 失败: HTTP 201 Created"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The canned answer is set up with the right package bytes, so the refusal comes from the
    // status and not from a failed digest check.
    canned.set("/p.tar.gz", {c.status, app_bytes_});
    auto m = app_;
    m.url = canned.base_url() + "/p.tar.gz";
    auto r = download_split_package(host_, m, target_, "app 包");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_desktop_error(r.error()), c.expected);
    EXPECT_FALSE(fs::exists(target_));
  }
  EXPECT_TRUE(temp_files(cache_dir()).empty());
}

TEST_F(PackageDownloadTest, RequestFailures) {
  ASSERT_TRUE(server_->set(R"({"mode": "reset"})"));
  auto reset = download_app();
  ASSERT_FALSE(reset.has_value());
  // What follows the prefix depends on the kind of connection failure, so it is left open.
  EXPECT_TRUE(display_desktop_error(reset.error()).starts_with("下载 app 包 失败: ")) << display_desktop_error(reset.error());

  auto m = app_;
  m.url = "http://127.0.0.1:" + std::to_string(testing::closed_local_port()) + "/p.tar.gz";
  auto refused = download_split_package(host_, m, target_, "app 包");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(display_desktop_error(refused.error()).starts_with("下载 app 包 失败: "));

  // Two schemes other than HTTP and a text that is no URL end in the same kind of error as a
  // failed connection, and no exception reaches the caller.
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/p.tar.gz", "not a url"}) {
    SCOPED_TRACE(url);
    m.url = url;
    auto bad = download_split_package(host_, m, target_, "app 包");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(display_desktop_error(bad.error()).starts_with("下载 app 包 失败: "));
  }
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(temp_files(cache_dir()).empty());
}

// 60 MiB with a length: a percentage after the first piece, then each time at
// least 25 MiB more arrived; no closing 100.
TEST_F(PackageDownloadTest, ProgressAtMostEvery25MiB) {
  const std::string big = testing::package_bytes(60 * kMiB, 9);
  auto m = testing::served(root_.add_package("big.tar.gz", big, "2.0.0"), server_->base_url());
  // A target of its own, worked out from this manifest, since target_ belongs to the 1.0.0
  // package.
  const fs::path target = *split_package_cache_path(PackageKind::kApp, m, std::nullopt);
  ASSERT_TRUE(download_split_package(host_, m, target, "app 包").has_value());
  const auto lines = emitted_lines(host_);
  // The start text and three percentages. After about 50 MiB another step of 25 MiB no longer fits
  // into 60, which is why no fourth one comes.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  // 60 shows that the unit is 1024 * 1024 bytes; in millions of bytes the same size would be
  // nearly 63.
  EXPECT_EQ(lines[0], "下载 app 包 2.0.0 (" + m.sha256.substr(0, 12) + ")，约 60 MB...");
  std::vector<int> pct;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[i], match, std::regex("下载 app 包 ([0-9]+)%\\.\\.\\."))) << lines[i];
    pct.push_back(std::stoi(match[1]));
  }
  EXPECT_LE(pct[0], 1);  // after the first piece (at most 1 MiB)
  // The second report comes at 25 MiB or a little more: 25 of 60 is 41.6 percent, 26 of 60 is
  // 43.3. The third comes from 50 MiB on: 50 of 60 is 83.3 percent, 51 of 60 is 85.
  EXPECT_GE(pct[1], 41);
  EXPECT_LE(pct[1], 43);
  EXPECT_GE(pct[2], 83);
  EXPECT_LE(pct[2], 85);
}

// Without a length in the answer, the manifest's size is the total; without
// either there is no percentage and no size note.
TEST_F(PackageDownloadTest, ProgressTotalFromTheManifestElseNone) {
  testing::LoopbackHttpServer canned;
  // Without a length in the answer the total has to come from m.size, which add_package's manifest
  // supplies.
  canned.set("/p.tar.gz", {200, app_bytes_, /*with_length=*/false});
  auto m = app_;
  m.url = canned.base_url() + "/p.tar.gz";
  ASSERT_TRUE(download_split_package(host_, m, target_, "app 包").has_value());
  ASSERT_EQ(emitted_lines(host_).size(), 2u);
  EXPECT_TRUE(is_percentage_line(emitted_lines(host_).back(), "下载 app 包 ")) << emitted_lines(host_).back();

  // Without this the second download would find the verified file in the cache and print no start
  // text.
  fs::remove(target_);
  // A new host, so that its lines come from the second download alone and can be compared as a
  // whole.
  HeadlessHost quiet;
  m.size.reset();
  ASSERT_TRUE(download_split_package(quiet, m, target_, "app 包").has_value());
  EXPECT_EQ(emitted_lines(quiet),
            std::vector<std::string>{"下载 app 包 1.0.0 (" + m.sha256.substr(0, 12) + ")..."});
  EXPECT_EQ(testing::read_file_if_present(target_), app_bytes_);
}

// A server that stops sending halfway ends the download within its time-out,
// leaving nothing behind.
TEST_F(PackageDownloadTest, AStalledDownloadEndsInItsTimeOut) {
  ASSERT_TRUE(server_->set(R"({"mode": "stall"})"));
  testing::write_file(target_, "stale");
  const auto start = std::chrono::steady_clock::now();
  // The 1500 ms stand in the second field; the manifest time-out test sets the first one instead.
  auto r = download_app(TransferLimits{std::chrono::seconds(5), std::chrono::milliseconds(1500)});
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  // The kind is compared rather than the text: a transfer that breaks off in its body counts as an
  // Io error.
  EXPECT_EQ(r.error().kind(), DesktopErrorKind::Io) << display_desktop_error(r.error());
  EXPECT_GE(elapsed, std::chrono::milliseconds(1400));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  // The older file is gone as well, so a download that times out does not leave the previous
  // content at the target.
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(temp_files(cache_dir()).empty());
}

// Two downloads of one package at once (two deployments started together):
// each writes a file of its own, both end with the verified package.
TEST_F(PackageDownloadTest, TwoDownloadsOfOnePackageAtOnce) {
  // Slowed down so that the two transfers overlap long enough for the polling loop to see both
  // temporary files.
  ASSERT_TRUE(server_->set(R"({"mode": "slow", "rate": 400000})"));
  auto run = [&] {
    // One host for each run, so the two threads do not emit into the same object.
    HeadlessHost host;
    return download_split_package(host, app_, target_, "app 包");
  };
  // std::launch::async is needed: under the default policy the task may be deferred, wait_for
  // would then not report ready, and the loop below would not end.
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  std::set<fs::path> seen;
  size_t most_at_once = 0;
  // The first wait of 5 ms paces the polling, the second merely asks. The loop goes on until both
  // downloads are ready.
  while (a.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready ||
         b.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    const auto now = temp_files(cache_dir());
    most_at_once = std::max(most_at_once, now.size());
    seen.insert(now.begin(), now.end());
  }
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra.has_value()) << display_desktop_error(ra.error());
  ASSERT_TRUE(rb.has_value()) << display_desktop_error(rb.error());
  // Two files at the same moment show that the downloads overlapped; two names over the whole run
  // show that neither shared a file nor started a second one.
  EXPECT_EQ(most_at_once, 2u);
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(testing::read_file_if_present(target_), app_bytes_);
  EXPECT_TRUE(temp_files(cache_dir()).empty());
  // Neither download waited for the other or took its result: the package was requested twice.
  EXPECT_EQ(package_requests(), 2u);
}

TEST_F(PackageDownloadTest, FullPackageFromTheServerThenFromTheCacheWhenOffline) {
  auto first = download_server_release(host_);
  ASSERT_TRUE(first.has_value()) << display_desktop_error(first.error());
  EXPECT_EQ(*first, cache_dir() / "orvane-dev-server-1.0.0.tar.gz");
  EXPECT_EQ(testing::read_file_if_present(*first), legacy_bytes_);
  const auto lines = emitted_lines(host_);
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "检查远端安装包版本...");
  // The full package's start text gives version and size but no digest, unlike the one for split
  // packages.
  EXPECT_EQ(lines[1], "下载远端安装包 1.0.0，约 0 MB...");
  EXPECT_TRUE(is_percentage_line(lines[2], "下载远端安装包 ")) << lines[2];
  EXPECT_EQ(log_messages(home_.app_data()).front(),
            "download_server_release manifest=" + server_->base_url() + "/server/latest.json");

  // The setting moves to a closed port. The manifest and the package from the first download stay
  // in the cache and are all the second one has.
  env_.emplace(kReleaseServerVariable, "127.0.0.1:" + std::to_string(testing::closed_local_port()));
  HeadlessHost offline;
  auto second = download_server_release(offline);
  ASSERT_TRUE(second.has_value()) << display_desktop_error(second.error());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(emitted_lines(offline), (std::vector<std::string>{"检查远端安装包版本...", "更新服务暂不可用，使用本机缓存安装包 1.0.0",
                                                               "远端安装包 1.0.0 已缓存"}));
  // The fallback notice is still the last log entry, so reusing the cached full package logs
  // nothing after it, while a split package would log its reuse.
  EXPECT_TRUE(log_messages(home_.app_data()).back().starts_with(
      "server release manifest fetch failed, using cache: 获取远端安装包信息失败: "));

  // Offline with a damaged cached package: the fetch error.
  testing::write_file(*first, "damaged");
  auto third = download_server_release(offline);
  ASSERT_FALSE(third.has_value());
  // In the same state server_release_manifest reports the unusable cached package; here the caller
  // gets the fetch error.
  EXPECT_TRUE(display_desktop_error(third.error()).starts_with("获取远端安装包信息失败: "));
}

TEST_F(PackageDownloadTest, FullPackageErrors) {
  ASSERT_TRUE(server_->set(R"({"mode": "bad-checksum"})"));
  auto bad = download_server_release(host_);
  ASSERT_FALSE(bad.has_value());
  // The manifest still reads in this mode, since its digest is the expected one in the message;
  // the damage is in the package.
  EXPECT_TRUE(display_desktop_error(bad.error()).starts_with("远端安装包校验失败: expected " + legacy_.sha256 + ", got "));
  EXPECT_TRUE(temp_files(cache_dir()).empty());
  EXPECT_FALSE(fs::exists(cache_dir() / "orvane-dev-server-1.0.0.tar.gz"));

  // The manifest reads, the package is missing.
  ASSERT_TRUE(server_->set(R"({"mode": "normal"})"));
  // The server finds the package missing without a restart. The failed download before left
  // nothing in the cache, so the package has to be requested again.
  fs::remove(root_.path() / "common/packages/orvane-dev-server-1.0.0.tar.gz");
  auto missing = download_server_release(host_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(display_desktop_error(missing.error()), "下载远端安装包失败: HTTP 404 Not Found");
}

TEST_F(PackageDownloadTest, ADevelopmentPackageReplacesTheReleaseServers) {
  const fs::path dev = home_.path() / "orvane-dev-server-0.1.0-dev.tar.gz";
  // The content is no archive and belongs to no manifest, yet the path is returned as given: a
  // development package is not checked against a digest.
  testing::write_file(dev, "dev build");
  ScopedEnv setting(kDevReleasePackageVariable, dev.string());
  auto r = download_server_release(host_);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, dev);
  EXPECT_TRUE(emitted_lines(host_).empty());
  // No request at all, not even for the manifest, so the setting is looked at before the server is
  // asked.
  EXPECT_TRUE(server_->access_log().empty());
}

}  // namespace
}  // namespace orvane::launch
