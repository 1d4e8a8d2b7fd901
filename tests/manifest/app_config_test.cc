/*
 * Pins down the values built into the program: its identity, window, plugin settings, updater key
 * and icon, along with the version parser. Most expectations are literals, so a deliberate change
 * to the configuration has to be repeated here. The updater settings are instead compared with the
 * functions that supply them, which lets the environment override the key without upsetting those
 * checks. The key tests change that environment variable and remove it again at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/settings.h"
#include "manifest/app_config.h"
#include "manifest/app_icon.h"
#include "manifest/semver.h"
#include "manifest/updater_key.h"
#include "util/base64.h"

namespace orvane {
namespace {

TEST(AppConfig, IdentityAndMainWindow) {
  const AppContext ctx = build_app_context();
  EXPECT_EQ(ctx.product_name, "Orvane Dev");
  EXPECT_EQ(ctx.version, "0.4.18");
  EXPECT_EQ(ctx.identifier, "com.kelvasori.orvanedev");
  EXPECT_EQ(ctx.package.name, "Orvane Dev");
  EXPECT_EQ(ctx.package.package_name, "orvane-dev-desktop");
  EXPECT_EQ(ctx.package.description, "Orvane Dev remote desktop shell");
  EXPECT_EQ(ctx.package.authors, "Orvane Dev");
  EXPECT_EQ(ctx.package.version.to_string(), "0.4.18");
  // Shows that the version is held in parsed form: 0.4.18 has the minor number 4.
  EXPECT_EQ(ctx.package.version.minor, 4u);

  EXPECT_EQ(ctx.main_window.label, "main");
  EXPECT_EQ(ctx.main_window.title, "Orvane Dev");
  EXPECT_EQ(ctx.main_window.url, "index.html");
  EXPECT_EQ(ctx.main_window.width, 1280);
  EXPECT_EQ(ctx.main_window.height, 860);
  EXPECT_EQ(ctx.main_window.min_width, 920);
  EXPECT_EQ(ctx.main_window.min_height, 640);

  EXPECT_EQ(ctx.dev_url, "http://127.0.0.1:1420/");
  EXPECT_EQ(ctx.bundle_icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.ico"}));
  EXPECT_FALSE(ctx.csp.has_value());
  EXPECT_FALSE(ctx.inject_global_api);
  // Compares addresses: the context must point at the embedded table itself, not at a copy.
  EXPECT_EQ(ctx.assets, &embedded_asset_table());
  ASSERT_NE(ctx.commands, nullptr);
  // An exact count, so adding or removing a command means changing this number too.
  EXPECT_EQ(ctx.commands->size(), 167u);
  EXPECT_EQ(ctx.permission_manifests.front().key, "__app-acl__");
  EXPECT_EQ(ctx.opener_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

TEST(AppConfig, PluginSettings) {
  const AppContext ctx = build_app_context();
  const std::string base = release_server_base();
  const Json expected_deep_link = Json::parse(R"({"desktop": {"schemes": ["orvane-dev"]}, "mobile": []})");
  EXPECT_EQ(ctx.plugins["deep-link"], expected_deep_link);

  const Json& updater = ctx.plugins["updater"];
  ASSERT_TRUE(updater.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : updater.items()) keys.push_back(k);
  // The keys are compared in the order items() yields them, so this fixes the order of the
  // settings as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "dangerousInsecureTransportProtocol", "pubkey"}));
  // The double braces are placeholders that must stay unexpanded in the settings. The specific
  // address comes first and the general one second.
  EXPECT_EQ(updater["endpoints"], Json::array({base + "/{{target}}/{{arch}}/{{bundle_type}}/latest.json",
                                               base + "/latest.json"}));
  EXPECT_EQ(updater["dangerousInsecureTransportProtocol"], true);
  EXPECT_EQ(updater["pubkey"], updater_public_key());
}

// The default key has the shape of a minisign public-key file in base64:
// 152 characters, a comment line naming the key id, then the key itself.
TEST(UpdaterKey, DefaultIsAMinisignPublicKeyFile) {
  const std::string key = kDefaultUpdaterPublicKey;
  EXPECT_EQ(key.size(), 152u);
  const auto decoded = base64_decode(key);
  ASSERT_TRUE(decoded.has_value());
  const std::string text(decoded->begin(), decoded->end());
  const auto newline = text.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_TRUE(text.starts_with("untrusted comment: minisign public key "));
  const auto key_line = text.substr(newline + 1);
  EXPECT_TRUE(key_line.starts_with("RWQ"));  // "Ed" + key id + key, base64
  // 2 + 8 + 32 = 42 bytes make 56 base64 characters, and the closing newline is the 57th.
  EXPECT_EQ(key_line.size(), 57u);
}

TEST(UpdaterKey, EnvironmentOverridesTheDefault) {
  ::setenv("ORVANE_DEV_UPDATER_PUBKEY", "b3RoZXI=", 1);
  // The variable is read on each call and not cached, as the changing answers in this test show.
  EXPECT_EQ(updater_public_key(), "b3RoZXI=");
  EXPECT_EQ(updater_plugin_settings()["pubkey"], "b3RoZXI=");
  ::setenv("ORVANE_DEV_UPDATER_PUBKEY", "", 1);
  // A variable that is set but empty counts as unset.
  EXPECT_EQ(updater_public_key(), kDefaultUpdaterPublicKey);
  ::unsetenv("ORVANE_DEV_UPDATER_PUBKEY");
  EXPECT_EQ(updater_public_key(), kDefaultUpdaterPublicKey);
}

TEST(AppIcon, DarkRoundedSquareWithTheThreeColours) {
  const auto px = app_icon_rgba_16x16();
  // 16 x 16 pixels of 4 bytes each, row by row. The alpha of (8, 0) is thus at (0 * 16 + 8) * 4 +
  // 3 = 35.
  ASSERT_EQ(px.size(), 1024u);
  auto alpha = [&](int x, int y) { return px[(y * 16 + x) * 4 + 3]; };
  // Rounded corners leave the four outermost pixels transparent, while the middle of the top and
  // left edges below is opaque.
  for (auto [x, y] : {std::pair{0, 0}, {15, 0}, {0, 15}, {15, 15}}) EXPECT_EQ(alpha(x, y), 0) << x << "," << y;
  EXPECT_EQ(alpha(8, 0), 255);
  EXPECT_EQ(alpha(0, 8), 255);
  EXPECT_EQ(alpha(8, 8), 255);
  bool blue = false, green = false, amber = false;
  for (size_t i = 0; i < px.size(); i += 4) {
    const int r = px[i], g = px[i + 1], b = px[i + 2];
    // The three ranges exclude each other: blue needs b over 200 and green b under 160, and amber
    // needs r over 200 where both others need it low. One pixel therefore cannot satisfy two
    // checks.
    blue |= b > 200 && r < 120;
    green |= g > 180 && r < 100 && b < 160;
    amber |= r > 200 && g > 150 && b < 100;
  }
  EXPECT_TRUE(blue);
  EXPECT_TRUE(green);
  EXPECT_TRUE(amber);
}

TEST(Semver, ParsesAndOrders) {
  struct Case {
    std::string_view a, b;
    int order;  // sign of a <=> b
  };
  // Numbers compare by value, so 0.10.0 is above 0.9.9 and beta.11 above beta.2. A pre-release
  // ranks below its release, a numeric part below a textual one, and build data after "+" does not
  // count.
  const Case cases[] = {
      {"0.4.18", "0.4.18", 0},      {"0.4.18", "0.4.19", -1},        {"0.4.18", "0.5.0", -1},
      {"0.4.18", "1.0.0", -1},      {"0.10.0", "0.9.9", 1},          {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1}, {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0+build.5", "1.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    const auto a = parse_semver(c.a);
    const auto b = parse_semver(c.b);
    ASSERT_TRUE(a && b);
    const auto ord = *a <=> *b;
    // Reduces the ordering to -1, 0 or 1, so that a failure prints a number.
    EXPECT_EQ(ord < 0 ? -1 : (ord > 0 ? 1 : 0), c.order);
  }
  // Refused are missing or extra parts, leading zeros, empty identifiers and a number too large
  // for 64 bits. In "1.2.3-01" the zero rule applies to the pre-release part as well.
  for (auto bad : {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b", "1.2.3-01",
                   "1.2.3+", "-1.2.3", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_semver(bad).has_value());
  }
}

}  // namespace
}  // namespace orvane
