/*
 * Checks which folder app_data_dir() picks and what ensure_app_data_dir() does to it on disk. The
 * tests run under a TempHome; expected paths come from it or from a table of variable settings.
 * The folder tests start from no folder, from folders of several modes, and from a file in the
 * folder's place. ensure_app_data_dir() returns an error value, so EXPECT_FALSE on it means
 * success.
 */
#include "core/app_data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_home.h"
#include "support/file_text.h"

namespace orvane {
namespace {
namespace fs = std::filesystem;
using testing::mode_of;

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
    // nullptr unsets the variable while "" sets it to an empty text; the last two rows want the
    // same fallback for both.
    auto set = [](const char* name, const char* v) { v ? ::setenv(name, v, 1) : ::unsetenv(name); };
    set("HOME", c.home);
    set("XDG_DATA_HOME", c.data);
    set("XDG_CONFIG_HOME", c.config);
    EXPECT_EQ(app_data_dir().string(), c.want);
  }
}

// The fixed cell is process-wide and write-once, so it is fixed in a child
// process only: every other test of this binary keeps resolving its own
// throw-away HOME, and nothing is ever written to the fixed path.
TEST(AppDataDir, FixedDirectoryWinsAndIsWrittenOnce) {
  testing::TempHome home;
  EXPECT_EQ(app_data_dir(), home.app_data());
  ASSERT_TRUE(framework_app_data_dir());
  EXPECT_EQ(*framework_app_data_dir(), home.app_data());
  const fs::path one = home.path() / "fixed-one";
  const fs::path two = home.path() / "fixed-two";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    fix_app_data_dir(one);
    fix_app_data_dir(two);
    ::setenv("HOME", "/elsewhere", 1);
    // The child answers through its exit status, since a failed EXPECT in it would not reach the
    // parent's results. _Exit skips destructors, so the child's copy of home does not run its
    // cleanup.
    std::_Exit(app_data_dir() == one ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the first fixed path wins over later ones and HOME";
  EXPECT_EQ(app_data_dir(), home.app_data()) << "this process's cell is still empty";
}

TEST(AppDataDir, CreatesThePrivateFolder) {
  testing::TempHome home;
  ASSERT_FALSE(ensure_app_data_dir(home.app_data()));
  EXPECT_EQ(mode_of(home.app_data()), 0700u);
  EXPECT_FALSE(ensure_app_data_dir(home.app_data())) << "an existing folder is fine";
}

TEST(AppDataDir, NarrowsAnExistingFolderThatOthersCanReach) {
  struct Case {
    mode_t found, want;
  };
  const Case kCases[] = {
      {0755, 0700}, {0777, 0700}, {0711, 0700}, {02770, 0700},
      {0700, 0700}, {0500, 0500},  // never wider than it was
  };
  // 0755 must lose the bits of group and others, but 0500 must not gain the owner's write bit, so
  // simply setting 0700 would fail the last row.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.found);
    testing::TempHome home;
    fs::create_directories(home.app_data());
    // chmod gives the exact starting modes, whatever the umask made of the new folders.
    ASSERT_EQ(::chmod(home.app_data().parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(home.app_data().c_str(), c.found), 0);
    EXPECT_FALSE(ensure_app_data_dir(home.app_data()));
    EXPECT_EQ(mode_of(home.app_data()), c.want);
    EXPECT_EQ(mode_of(home.app_data().parent_path()), 0755u) << "a shared parent is not the program's to narrow";
  }
}

TEST(AppDataDir, AFileInThePlaceOfTheFolderIsAnError) {
  testing::TempHome home;
  fs::create_directories(home.app_data().parent_path());
  std::ofstream(home.app_data()) << "in the way";
  EXPECT_EQ(ensure_app_data_dir(home.app_data()), std::make_error_code(std::errc::not_a_directory));
}

}  // namespace
}  // namespace orvane
