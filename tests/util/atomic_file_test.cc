/*
 * Checks file replacement on a real directory: the content the target ends up with, its permission
 * bits and what is left beside it. The tests call one of two atomic writers or
 * tighten_private_file, then look at the outcome with stat and a fresh read. The general writer
 * keeps the mode of a file it replaces, while the private one ends at 0600 whatever it found. The
 * umask belongs to the whole process, so the test that loosens it goes through a guard.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_home.h"

namespace orvane {
namespace {
namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AtomicFile, ReplacesContentAndLeavesNoTemporaryFile) {
  // The process id keeps test processes that run at once apart; the removal clears leftovers under
  // the same name, which would upset the entry count below.
  const fs::path dir = fs::temp_directory_path() / ("orvane-atomic-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path target = dir / "file";

  ASSERT_TRUE(write_file_atomic(target, "first", 0600));
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(write_file_atomic(target, "second, longer", 0600));
  EXPECT_EQ(read(target), "second, longer");
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";

  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 1u);

  EXPECT_FALSE(write_file_atomic(dir / "missing" / "file", "x"));
  fs::remove_all(dir);
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  // A failed stat gives 0 too. The mask 07777 keeps the set-id and sticky bits, so a stray one
  // fails the comparison.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Restores the process's umask when a test that loosened it ends.
struct UmaskGuard {
  mode_t saved;
  explicit UmaskGuard(mode_t mask) : saved(::umask(mask)) {}
  ~UmaskGuard() { ::umask(saved); }
};

// Secret files end up owner-only whatever mode an older file had, also under a
// loose umask, and the temporary file is never wider than that on the way.
TEST(AtomicFile, PrivateFilesAreAlwaysOwnerOnly) {
  testing::TempHome tmp;
  const fs::path target = tmp.path() / "secret";
  const mode_t kFound[] = {0, 0644, 0666, 0755, 0400, 0600};  // 0: no file yet
  // With a mask of 0 the kernel takes no bits off the mode a file is created with.
  UmaskGuard loose(0);
  for (mode_t found : kFound) {
    SCOPED_TRACE(found);
    fs::remove(target);
    if (found != 0) {
      std::ofstream(target) << "old";
      ASSERT_EQ(::chmod(target.c_str(), found), 0);
    }
    ASSERT_TRUE(write_private_file_atomic(target, "new secret"));
    EXPECT_EQ(read(target), "new secret");
    EXPECT_EQ(mode_of(target), 0600u);
  }
}

TEST(AtomicFile, TighteningNarrowsOnlyWideFiles) {
  struct Case {
    mode_t found, want;
  };
  // 0400 already shuts out group and others, so it must not be widened to 0600.
  const Case kCases[] = {{0644, 0600}, {0604, 0600}, {0640, 0600}, {0600, 0600}, {0400, 0400}};
  testing::TempHome tmp;
  const fs::path target = tmp.path() / "secret";
  std::ofstream(target) << "kept";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.found);
    ASSERT_EQ(::chmod(target.c_str(), c.found), 0);
    tighten_private_file(target);
    EXPECT_EQ(mode_of(target), c.want);
    EXPECT_EQ(read(target), "kept");
  }
  tighten_private_file(tmp.path() / "missing");
  EXPECT_FALSE(fs::exists(tmp.path() / "missing")) << "nothing is created";
}

}  // namespace
}  // namespace orvane
