// The pieces of the release side that need no server: manifest documents,
// cache names and paths, temporary download names, step lines.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "core/settings.h"
#include "launch/manifest_fetch.h"
#include "launch/package_cache.h"
#include "launch/progress.h"
#include "launch/release_manifest.h"
#include "launch/texts.h"
#include "launch/release_root.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace orvane::launch {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ScopedEnv;
using orvane::testing::TempHome;

// Parentheses matter here: they pick the count-and-character constructor, giving 64 copies of 'a',
// the length and lower-case form of a SHA-256 in hex. Braces would build a two-character string
// instead.
const std::string kSha(64, 'a');
// Twelve distinct digits plus 52 zeros make 64. The distinct part is what shows up in the cache
// file names expected below.
const std::string kSha2 = "3f9c0a1b2d4e" + std::string(52, '0');

TEST(ReleaseManifestDocument, ReadingRules) {
  // Holds the two required fields without braces, so a case can put its own fields in front and
  // still close the object itself.
  const std::string ok_body = R"("url": "http://h/p.tar.gz", "sha256": ")" + kSha + R"(")";
  struct Case {
    std::string name, text;
    bool accepted;
  };
  // The rows separate fields the reader knows from those it does not: a repeated "version" is
  // refused, a repeated "x" is not. Null counts as absent for the optional fields, but "url" must
  // be a string.
  const Case cases[] = {
      {"minimal", R"({"version": "1.4.2", )" + ok_body + "}", true},
      {"extra keys and trailing white space", R"({"version": "1", "notes": [1], )" + ok_body + "}\n\t ", true},
      {"optional fields null", R"({"version": "1", "size": null, "requirementsSha256": null, "platform": null, )" +
                                   ok_body + "}",
       true},
      {"upper-case digest is read (it never verifies)", R"({"version": "1", "url": "u", "sha256": "ABC"})", true},
      {"missing sha256", R"({"version": "1", "url": "u"})", false},
      {"missing version", "{" + ok_body + "}", false},
      {"version given twice", R"({"version": "1", "version": "2", )" + ok_body + "}", false},
      {"unknown key twice is fine", R"({"x": 1, "x": 2, "version": "1", )" + ok_body + "}", true},
      {"version a number", R"({"version": 1, )" + ok_body + "}", false},
      {"url null", R"({"version": "1", "url": null, "sha256": "x"})", false},
      {"size negative", R"({"version": "1", "size": -1, )" + ok_body + "}", false},
      {"size fractional", R"({"version": "1", "size": 1.5, )" + ok_body + "}", false},
      {"size text", R"({"version": "1", "size": "5", )" + ok_body + "}", false},
      {"platform a number", R"({"version": "1", "platform": 5, )" + ok_body + "}", false},
      {"text after the object", R"({"version": "1", )" + ok_body + "} x", false},
      {"two objects", R"({"version": "1", )" + ok_body + "}{}", false},
      {"an array", "[]", false},
      {"empty body", "", false},
      // Values that end up in file names and remote paths.
      {"version with a slash", R"({"version": "../../x", )" + ok_body + "}", false},
      {"version with a backslash", R"({"version": "1\\2", )" + ok_body + "}", false},
      {"version ..", R"({"version": "..", )" + ok_body + "}", false},
      {"version empty", R"({"version": "", )" + ok_body + "}", false},
      {"version with a line feed", R"({"version": "1\n2", )" + ok_body + "}", false},
      {"sha256 with a slash", R"({"version": "1", "url": "u", "sha256": "ab/cd"})", false},
  };
  // Only acceptance is compared here, not the values read; the round trip in the next test covers
  // those. The trace names the row, since a failed EXPECT lets the loop go on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_release_manifest(c.text).has_value(), c.accepted);
  }
}

TEST(ReleaseManifestDocument, CacheFileForm) {
  // The fields are filled by position: version, url, sha256, size, requirementsSha256, platform.
  // Reordering the struct would shift these values.
  ServerReleaseManifest m{"1.4.2", "http://h/p.tar.gz", kSha, 524288, std::nullopt, "linux-x64"};
  // The text is compared byte for byte, so key order, two-space indentation and the final line
  // feed are all part of the form. An absent optional is written as null rather than left out,
  // which works because the reader accepts null there.
  EXPECT_EQ(serialize_release_manifest(m), "{\n"
                                           "  \"version\": \"1.4.2\",\n"
                                           "  \"url\": \"http://h/p.tar.gz\",\n"
                                           "  \"sha256\": \"" + kSha + "\",\n"
                                           "  \"size\": 524288,\n"
                                           "  \"requirementsSha256\": null,\n"
                                           "  \"platform\": \"linux-x64\"\n"
                                           "}\n");
  auto back = parse_release_manifest(serialize_release_manifest(m));
  // This has to be an ASSERT, because the next line dereferences the result.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST(PackageCache, NamesAndTheirChecks) {
  TempHome home;
  // The path functions take no root argument, so these expectations hold only while they resolve
  // to the temporary home set up above.
  const fs::path cache = home.app_data() / "server-releases";
  ServerReleaseManifest app{"1.4.2", "u", kSha2, {}, {}, {}};
  ServerReleaseManifest runtime{"1.4.2", "u", "07be11c2a9f0" + std::string(52, 'f'), {}, {}, {}};

  EXPECT_EQ(*legacy_package_cache_path("1.4.2"), cache / "orvane-dev-server-1.4.2.tar.gz");
  // The first 12 digits of the digest end the name, so two builds of version 1.4.2 with different
  // leading digits get separate files. The app form carries no platform.
  EXPECT_EQ(*split_package_cache_path(PackageKind::kApp, app, std::nullopt),
            cache / "app/orvane-dev-app-1.4.2-3f9c0a1b2d4e.tar.gz");
  // The platform in the name comes from the argument; the manifest's own platform field is empty
  // here.
  EXPECT_EQ(*split_package_cache_path(PackageKind::kRuntime, runtime, "linux-x64"),
            cache / "runtime/orvane-dev-runtime-linux-x64-1.4.2-07be11c2a9f0.tar.gz");
  // The older form has no digest part, so every build of one version and platform shares this
  // path.
  EXPECT_EQ(*older_split_package_cache_path(PackageKind::kRuntime, runtime, "linux-x64"),
            cache / "runtime/orvane-dev-runtime-linux-x64-1.4.2.tar.gz");
  EXPECT_EQ(release_manifest_cache_path(), cache / "latest.json");
  EXPECT_EQ(split_manifest_cache_path(PackageKind::kRuntime), cache / "runtime/latest.json");

  // Nothing that could leave its folder, or an unchecked digest, becomes a name.
  struct Bad {
    std::string version, sha256;
    std::optional<std::string> platform;
  };
  // The digest of 63 letters plus "/" has the right length and is wrong only in its last
  // character, far beyond the 12 digits a name uses. An empty platform is a present but bad value,
  // unlike nullopt.
  const Bad bad[] = {
      {"../x", kSha, std::nullopt},      {"..", kSha, std::nullopt},          {"", kSha, std::nullopt},
      {"1", std::string(64, 'A'), std::nullopt}, {"1", "abc", std::nullopt}, {"1", std::string(63, 'a') + "/", std::nullopt},
      {"1", kSha, "../../x"},             {"1", kSha, "linux/x64"},           {"1", kSha, ""},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.version + " " + b.sha256 + " " + b.platform.value_or("(none)"));
    ServerReleaseManifest m{b.version, "u", b.sha256, {}, {}, {}};
    // The view points into the string held by the row, which outlives the call.
    std::optional<std::string_view> platform;
    if (b.platform) platform = *b.platform;
    EXPECT_FALSE(split_package_cache_path(PackageKind::kRuntime, m, platform).has_value());
  }
  EXPECT_FALSE(legacy_package_cache_path("a/b").has_value());
  EXPECT_FALSE(runtime_manifest_url("../x").has_value());
}

TEST(PackageCache, EachDownloadGetsATemporaryFileOfItsOwn) {
  TempHome home;
  const fs::path dir = home.path() / "cache";
  fs::create_directories(dir);
  const fs::path target = dir / "orvane-dev-server-1.4.2.tar.gz";
  auto a = create_download_temp(target);
  // The second call uses the same target while the first file still exists and is open, so a name
  // derived from the target alone would collide.
  auto b = create_download_temp(target);
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(a->path, b->path);
  // Each result carries an open descriptor that the caller must close, which the end of the loop
  // body does.
  for (const auto& t : {*a, *b}) {
    SCOPED_TRACE(t.path.string());
    EXPECT_EQ(t.path.parent_path(), dir);
    // Only the last extension is dropped before the six random characters, so ".tar" appears
    // twice, as in orvane-dev-server-1.4.2.tar.Ab3dE9.tar.gz.tmp.
    EXPECT_TRUE(std::regex_match(t.path.filename().string(),
                                 std::regex(R"(orvane-dev-server-1\.4\.2\.tar\.[A-Za-z0-9]{6}\.tar\.gz\.tmp)")));
    // Masking with perms::all leaves the nine permission bits, which must be exactly 0600: no
    // access for group or others.
    EXPECT_EQ(fs::status(t.path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    ::close(t.fd);
  }
}

TEST(PackageCache, DigestOfFiles) {
  TempHome home;
  const fs::path empty = home.path() / "empty";
  testing::write_file(empty, "");
  // This is the well-known SHA-256 of zero bytes; an empty file is valid input, not an error.
  EXPECT_EQ(*sha256_file(empty), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = sha256_file(home.path() / "missing");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), DesktopErrorKind::Io);
  // The Io error seen above becomes a plain false here, so a caller cannot tell a missing file
  // from a wrong digest.
  EXPECT_FALSE(cached_package_verifies(home.path() / "missing", kSha));
  EXPECT_TRUE(cached_package_verifies(empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  // The same digest in upper case fails, because the comparison is case-sensitive and computed
  // digests are lower case.
  EXPECT_FALSE(cached_package_verifies(empty, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"));
}

// Only the explicit setting names a development package, and only while
// something is there; a folder counts.
TEST(PackageCache, DevelopmentPackageOnlyFromTheSetting) {
  TempHome home;
  const fs::path dev = home.path() / "dist/releases/orvane-dev-server-0.1.0-dev.tar.gz";
  // The place the working directory would once have pointed at.
  fs::create_directories(dev);
  // The working directory belongs to the whole process, so it is saved here and put back at the
  // end for the tests that follow.
  const fs::path old_cwd = fs::current_path();
  fs::create_directories(home.path() / "a/b");
  fs::current_path(home.path() / "a/b");
  {
    ScopedEnv unset(kDevReleasePackageVariable, nullptr);
    EXPECT_EQ(dev_release_fallback_path(), std::nullopt);
  }
  {
    ScopedEnv set(kDevReleasePackageVariable, dev.string());
    EXPECT_EQ(dev_release_fallback_path(), dev);
    // The variable stays set while the folder goes away, so the second lookup shows that existence
    // is checked on each call. fs::remove is enough because the folder is empty.
    fs::remove(dev);
    EXPECT_EQ(dev_release_fallback_path(), std::nullopt);
  }
  fs::current_path(old_cwd);
}

TEST(ProgressLines, WholeMilliseconds) {
  using namespace std::chrono;
  // 1,999,900,000 ns is 1999.9 ms and gives 1999, so the fraction is cut off; rounding would give
  // 2000.
  EXPECT_EQ(whole_millis(nanoseconds(1'999'900'000)), 1999u);
  EXPECT_EQ(whole_millis(nanoseconds(999'999)), 0u);
  EXPECT_EQ(whole_millis(seconds(3)), 3000u);
  EXPECT_EQ(step_line("SSH 连接", 1999), "SSH 连接 完成，用时 1999ms");
}

// The step line reaches desktop.log before it is emitted.
TEST(ProgressLines, StepLineIsLoggedThenEmitted) {
  TempHome home;
  HeadlessHost host;
  std::vector<std::string> log_when_emitted;
  // The log is read inside the callback, at the moment of emission. If nothing had been logged
  // yet, an empty string would be stored and the last comparison would fail.
  host.on_event = [&](const HeadlessHost::Event&) {
    const auto log = testing::log_messages(home.app_data());
    log_when_emitted.push_back(log.empty() ? "" : log.back());
  };
  // Backdating the start by 1500 ms avoids a real wait. The pattern below accepts 1500 to 1599,
  // leaving about 100 ms for the call itself.
  const auto start = ProgressClock::now() - std::chrono::milliseconds(1500);
  log_step_elapsed(host, "SSH 连接", start);
  const auto lines = testing::emitted_lines(host);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("SSH 连接 完成，用时 15[0-9][0-9]ms"))) << lines[0];
  EXPECT_EQ(testing::log_messages(home.app_data()), std::vector<std::string>{lines[0]});
  // One entry equal to the line proves both the order and that a single event was sent.
  EXPECT_EQ(log_when_emitted, std::vector<std::string>{lines[0]});
}

}  // namespace
}  // namespace orvane::launch
