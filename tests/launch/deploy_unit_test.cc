// The parts of the deployment decision that need no peer: the platform table
// and the verdict on the probe's answer, the remote layout under an install
// root, the checks on checksums that name remote folders, and the launch
// modes' flags.
#include <gtest/gtest.h>

#include <string>

#include "launch/deploy_steps.h"
#include "launch/launch_mode.h"
#include "launch/remote_platform.h"

namespace orvane::launch {
namespace {

// Feeds fixed inputs to functions whose results depend on their arguments and compares every
// result with a table or constant. A probe's exit status and output become a platform id or an
// error text; an install root and two checksums become a set of remote paths or a refusal; a
// launch mode becomes a name and two flags. Each test loops over its own cases and puts the case's
// input in the failure trace. Nothing is shared between the tests, so they can run in any order.
TEST(RemotePlatformTest, UnameAnswersMapOntoPlatformIdsOrFailWithTheirText) {
  struct Case {
    int exit_status;
    std::string output;
    std::string platform;  // empty: fails with `error`
    std::string error;
  };
  // Two different errors are told apart here. Two words that match no platform give "unsupported"
  // with both words lower-cased; fewer than two words, or a non-zero exit status, give "failed to
  // detect" with the output unchanged. The status outranks the text: 127 fails although its first
  // two words are a supported pair.
  const Case cases[] = {
      {0, "Linux x86_64", "linux-x64", ""},
      {0, "Linux amd64", "linux-x64", ""},
      {0, "LINUX AMD64", "linux-x64", ""},
      {0, "Linux aarch64", "linux-arm64", ""},
      {0, "Linux arm64", "linux-arm64", ""},
      {0, "Darwin x86_64", "darwin-x64", ""},
      {0, "Darwin amd64", "darwin-x64", ""},
      {0, "Darwin arm64", "darwin-arm64", ""},
      {0, "darwin AArch64", "darwin-arm64", ""},
      // White space of any kind around and between the words; a third word
      // is ignored.
      {0, "\n Linux\t x86_64 \r\nextra", "linux-x64", ""},
      {0, "FreeBSD amd64", "", "unsupported remote runtime platform: freebsd/amd64"},
      {0, "Linux i686", "", "unsupported remote runtime platform: linux/i686"},
      {0, "Linux x86_64/../..", "", "unsupported remote runtime platform: linux/x86_64/../.."},
      // A word of another script is not lower-cased into a match.
      {0, "ＬINUX x86_64", "", "unsupported remote runtime platform: Ｌinux/x86_64"},
      {0, "Linux", "", "failed to detect remote runtime platform: Linux"},
      {0, "  \n", "", "failed to detect remote runtime platform:   \n"},
      {127, "Linux x86_64\nsh: uname: not found", "",
       "failed to detect remote runtime platform: Linux x86_64\nsh: uname: not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = platform_from_probe({c.exit_status, c.output});
    if (c.platform.empty()) {
      // The streamed *r is evaluated only when the assertion fails, which is when a value is
      // present.
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().kind(), DesktopErrorKind::Message);
      EXPECT_EQ(display_desktop_error(r.error()), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
      EXPECT_EQ(*r, c.platform);
    }
  }
}

TEST(DeployLayoutTest, FoldersFollowTheInstallRootWhateverItsTrailingSlashes) {
  // The two checksums differ from the first digit on, so swapping them in a path would show.
  const std::string app_sha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string runtime_sha = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";
  struct Case {
    std::string install_root;
    std::string trimmed;  // what the install script receives
    std::string base;     // what the folders hang from
  };
  // Spaces go first, then slashes: "  /srv/app//  " is trimmed to "/srv/app//", and the folders
  // hang from "/srv/app". For "/" the base is empty, which gives "/uploads" and not "//uploads".
  const Case cases[] = {
      {"/srv/app", "/srv/app", "/srv/app"},
      {"/srv/app/", "/srv/app/", "/srv/app"},
      {"  /srv/app//  ", "/srv/app//", "/srv/app"},
      {"/", "/", ""},
      {"/home/o'neil/x", "/home/o'neil/x", "/home/o'neil/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.install_root);
    EXPECT_EQ(trimmed_install_root(c.install_root), c.trimmed);
    const LegacyLayout legacy = legacy_layout(c.install_root);
    EXPECT_EQ(legacy.uploads, c.base + "/uploads");
    EXPECT_EQ(legacy.releases, c.base + "/releases");
    EXPECT_EQ(legacy.current, c.base + "/releases/current");
    auto split = split_layout(c.install_root, app_sha, runtime_sha);
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->uploads, c.base + "/uploads");
    EXPECT_EQ(split->releases, c.base + "/releases");
    // The app folder takes the first 12 of the 64 digits, while the runtime folder below takes all
    // of them.
    EXPECT_EQ(split->app_dir, c.base + "/releases/app-0123456789ab");
    EXPECT_EQ(split->runtime_dir, c.base + "/runtime/" + runtime_sha);
  }
}

TEST(DeployLayoutTest, OnlyWholeLowerCaseChecksumsNameRemoteFolders) {
  const std::string good(64, 'a');
  // The last four values are 64 characters long, for example 12 + 52 or 32 + 13 + 19, so a length
  // check alone would let them through; the digits themselves must be checked.
  const std::string bad[] = {
      "",
      std::string(63, 'a'),
      std::string(65, 'a'),
      std::string(64, 'A'),
      "../../../../" + std::string(52, 'a'),
      std::string(63, 'a') + "/",
      std::string(63, 'a') + " ",
      std::string(32, 'a') + "'$(rm -rf ~)'" + std::string(19, 'a'),
  };
  for (const auto& sha : bad) {
    SCOPED_TRACE(sha);
    // Each bad value is tried once in either position beside a good one, so both arguments need
    // their own check.
    for (const auto& [app, runtime] : {std::pair{sha, good}, std::pair{good, sha}}) {
      auto r = split_layout("/srv/app", app, runtime);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(display_desktop_error(r.error()), "release sha256 is not 64 lower-case hexadecimal digits: " + sha);
    }
  }
}

TEST(LaunchModeTest, EachModeAsksForItsFlags) {
  struct Case {
    LaunchMode mode;
    std::string_view name;
    bool force;
    bool quick;
  };
  // Force and quick are separate answers: UpgradeIfNeeded asks for neither, and no mode asks for
  // both.
  const Case cases[] = {
      {LaunchMode::Quick, "Quick", false, true},
      {LaunchMode::UpgradeIfNeeded, "UpgradeIfNeeded", false, false},
      {LaunchMode::ForceRedeploy, "ForceRedeploy", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(launch_mode_name(c.mode), c.name);
    EXPECT_EQ(launch_mode_force(c.mode), c.force);
    EXPECT_EQ(launch_mode_quick(c.mode), c.quick);
  }
}

}  // namespace
}  // namespace orvane::launch
