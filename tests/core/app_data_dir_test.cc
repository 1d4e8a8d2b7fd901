#include "core/app_data_dir.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace orvane {
namespace {

TEST(AppDataDir, FallbackChainPrefersLocalThenRoamingThenHome) {
  struct Case {
    const char* home;
    const char* data;
    const char* config;
    std::string want;
  };
  const Case kCases[] = {
      {"/h", nullptr, nullptr, "/h/.local/share/com.kelvasori.orvanedev"},
      {"/h", "/data", "/cfg", "/data/com.kelvasori.orvanedev"},
      {"/h", "relative", nullptr, "/h/.local/share/com.kelvasori.orvanedev"},  // XDG paths must be absolute
      {nullptr, nullptr, "/cfg", "/cfg/com.kelvasori.orvanedev"},
      {nullptr, nullptr, nullptr, "./com.kelvasori.orvanedev"},
      {"", "", "", "./com.kelvasori.orvanedev"},
  };
  testing::TempHome guard;  // restores the variables afterwards
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
    set("HOME", c.home);
    set("XDG_DATA_HOME", c.data);
    set("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(app_data_dir().string(), c.want);
  }
}

TEST(AppDataDir, FixedDirectoryWinsAndIsWrittenOnce) {
  testing::TempHome home;
  EXPECT_EQ(app_data_dir(), home.app_data());
  ASSERT_TRUE(framework_app_data_dir());
  EXPECT_EQ(*framework_app_data_dir(), home.app_data());
  fix_app_data_dir("/fixed/one");
  fix_app_data_dir("/fixed/two");
  ::setenv("HOME", "/elsewhere", 1);
  EXPECT_EQ(app_data_dir().string(), "/fixed/one");
}

TEST(AppDataDir, CreatesThePrivateFolder) {
  testing::TempHome home;
  ASSERT_FALSE(ensure_app_data_dir(home.app_data()));
  EXPECT_EQ(std::filesystem::status(home.app_data()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_FALSE(ensure_app_data_dir(home.app_data())) << "an existing folder is fine";
}

}  // namespace
}  // namespace orvane
