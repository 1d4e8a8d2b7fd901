#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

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

}  // namespace
}  // namespace orvane
