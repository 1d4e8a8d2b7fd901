/*
 * Checks the settings that development runs take from environment variables: the release server's
 * host and port, and the path of a release package. The parser is tested directly on accepted and
 * refused text; the other tests set a variable through ScopedEnv and call the public getters. An
 * unusable server value falls back to the default and leaves one log line, which is why those
 * tests also need a TempHome.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace orvane {
namespace {

using testing::ScopedEnv;


TEST(ReleaseServerSetting, ParsesHostAndOptionalPort) {
  struct Case {
    std::string_view text;
    std::optional<ReleaseServer> expected;
  };
  // Without a port the default 32775 applies, and the host is lowercased. Ports run from 1 to
  // 65535 in plain digits, so even a plus sign or a space is refused. A host is made of
  // dot-separated labels that are not empty and neither start nor end with a hyphen. The last
  // entry passes its length so that the view includes the NUL.
  const Case cases[] = {
      {"release.example.test", ReleaseServer{"release.example.test", 32775}},
      {"Release.Example.TEST:8080", ReleaseServer{"release.example.test", 8080}},
      {"127.0.0.1:1", ReleaseServer{"127.0.0.1", 1}},
      {"localhost:65535", ReleaseServer{"localhost", 65535}},
      {"a-b.c", ReleaseServer{"a-b.c", 32775}},
      // Ports out of range or not plain decimal.
      {"host:0", std::nullopt},
      {"host:65536", std::nullopt},
      {"host:99999999999", std::nullopt},
      {"host:", std::nullopt},
      {"host:-1", std::nullopt},
      {"host:+80", std::nullopt},
      {"host:80x", std::nullopt},
      {"host: 80", std::nullopt},
      {"host:80:81", std::nullopt},
      // Hosts that would change the meaning of a URL or an address pattern.
      {"", std::nullopt},
      {":80", std::nullopt},
      {"user@host", std::nullopt},
      {"host/path", std::nullopt},
      {"*.example.test", std::nullopt},
      {"host?x=1", std::nullopt},
      {"[::1]:80", std::nullopt},
      {"http://host", std::nullopt},
      {"two words", std::nullopt},
      {"a..b", std::nullopt},
      {".host", std::nullopt},
      {"-host", std::nullopt},
      {"host-.x", std::nullopt},
      {std::string_view("ho\0st", 5), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto parsed = parse_release_server(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error();
      EXPECT_EQ(*parsed, *c.expected);
    } else {
      EXPECT_FALSE(parsed.has_value());
    }
  }
  // DNS limits a name to 253 characters and each label to 63. These inputs are 254 in total and a
  // first label of 64.
  EXPECT_FALSE(parse_release_server(std::string(254, 'a')).has_value());
  EXPECT_FALSE(parse_release_server(std::string(64, 'a') + ".test").has_value());
}

TEST(ReleaseServerSetting, ComesFromTheEnvironmentElseTheDefault) {
  testing::TempHome home;
  {
    ScopedEnv env(kReleaseServerVariable, nullptr);
    EXPECT_EQ(release_server(), (ReleaseServer{kDefaultReleaseServerHost, 32775}));
    EXPECT_EQ(release_server_base(), "http://release.orvane.dev:32775");
  }
  {
    ScopedEnv env(kReleaseServerVariable, "");
    // An empty variable counts as not set, not as a bad host.
    EXPECT_EQ(release_server_host(), kDefaultReleaseServerHost);
  }
  {
    ScopedEnv env(kReleaseServerVariable, "127.0.0.1:4242");
    EXPECT_EQ(release_server_host(), "127.0.0.1");
    EXPECT_EQ(release_server_base(), "http://127.0.0.1:4242");
  }
  // Unset, empty and valid values are all normal, so none of them may log.
  EXPECT_EQ(read_log(home), "");
}

TEST(ReleaseServerSetting, AnUnusableValueFallsBackToTheDefaultAndIsLoggedOnce) {
  testing::TempHome home;
  // Port 70000 is over the limit of 65535, and the newline tests how the refused value is quoted
  // in the log.
  ScopedEnv env(kReleaseServerVariable, "evil.test:70000\nforged");
  EXPECT_EQ(release_server_base(), "http://release.orvane.dev:32775");
  EXPECT_EQ(release_server_host(), kDefaultReleaseServerHost);
  const std::string log = read_log(home);
  EXPECT_NE(log.find("ignoring ORVANE_DEV_RELEASE_SERVER=\"evil.test:70000\\nforged\""), std::string::npos) << log;
  // Both getters above met the bad value, yet one line is written; its embedded newline is escaped
  // and adds no second one.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

TEST(DevReleasePackageSetting, OnlyAnExplicitAbsolutePath) {
  testing::TempHome home;
  {
    ScopedEnv env(kDevReleasePackageVariable, nullptr);
    EXPECT_EQ(dev_release_package_setting(), std::nullopt);
  }
  {
    ScopedEnv env(kDevReleasePackageVariable, "/opt/dev/orvane-dev-server-0.1.0-dev.tar.gz");
    // The path comes back as given; the test creates no file there.
    EXPECT_EQ(dev_release_package_setting(), std::filesystem::path("/opt/dev/orvane-dev-server-0.1.0-dev.tar.gz"));
  }
  {
    ScopedEnv env(kDevReleasePackageVariable, "../../dist/releases/orvane-dev-server-0.1.0-dev.tar.gz");
    // What a relative path means depends on the working directory, so it is ignored and not
    // resolved.
    EXPECT_EQ(dev_release_package_setting(), std::nullopt);
  }
}

}  // namespace
}  // namespace orvane
