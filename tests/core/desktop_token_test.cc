/*
 * Checks how ensure_desktop_token reads, creates and repairs the desktop-token file in the app
 * data folder. A usable stored token is returned trimmed and its file content left alone; anything
 * else is replaced by a new 43-character token followed by a newline. The tests prepare the file
 * inside a TempHome, call the function, then compare the result with the content and modes on
 * disk. They also cover racing callers and a folder that cannot be created.
 */
#include "core/desktop_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_home.h"
#include "support/file_text.h"

namespace orvane {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::mode_of;

// Makes the parent folder itself, because tests call it before ensure_desktop_token has run.
// Binary mode keeps the bytes exactly as given.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

TEST(DesktopToken, IsCreatedOnceAndReused) {
  testing::TempHome home;
  auto first = ensure_desktop_token();
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(std::regex_match(*first, std::regex("[A-Za-z0-9_-]{43}")));
  const fs::path file = home.app_data() / "desktop-token";
  EXPECT_EQ(read_file(file), *first + "\n");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*ensure_desktop_token(), *first);
}

TEST(DesktopToken, AcceptsOrReplacesStoredContent) {
  struct Case {
    std::string stored;
    bool kept;
  };
  const std::string t32(32, 'a');
  // The length limit lies between 31 and 32 characters. The alphabet of a stored token is not
  // checked, but its encoding is: the last entry is long enough and still refused for its invalid
  // byte.
  const Case kCases[] = {
      {t32 + "\r\n", true},
      {"  " + t32 + "  ", true},
      {"not-base64-but-long-enough-!!!!!!!", true},
      {std::string(31, 'a'), false},
      {"", false},
      {std::string(40, 'a') + "\xff", false},  // not UTF-8
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    testing::TempHome home;
    write_file(home.app_data() / "desktop-token", c.stored);
    auto token = ensure_desktop_token();
    ASSERT_TRUE(token);
    if (c.kept) {
      const auto b = c.stored.find_first_not_of(" \r\n");
      const auto e = c.stored.find_last_not_of(" \r\n");
      // For two blanks, 32 letters and two blanks, b is 2 and e is 33, so 33 - 2 + 1 = 32
      // characters remain.
      EXPECT_EQ(*token, c.stored.substr(b, e - b + 1));
      EXPECT_EQ(read_file(home.app_data() / "desktop-token"), c.stored) << "an accepted file is left untouched";
    } else {
      EXPECT_EQ(token->size(), 43u);
      EXPECT_EQ(read_file(home.app_data() / "desktop-token"), *token + "\n");
    }
  }
}

// A token file or folder that an older version, a copy or a loose umask left
// open to others ends up private, whether its token is kept or replaced.
TEST(DesktopToken, WideModesAreTightened) {
  struct Case {
    std::string stored;
    mode_t file_mode, dir_mode;
    bool kept;
  };
  const std::string t43(43, 'k');
  const Case kCases[] = {
      {"short", 0644, 0700, false},
      {t43 + "\n", 0644, 0700, true},
      {"", 0666, 0755, false},
      {t43, 0640, 0700, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stored);
    testing::TempHome home;
    const fs::path file = home.app_data() / "desktop-token";
    write_file(file, c.stored);
    // Set explicitly, since the mode a file is created with depends on the umask.
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(home.app_data().c_str(), c.dir_mode), 0);
    auto token = ensure_desktop_token();
    ASSERT_TRUE(token) << token.error().text();
    EXPECT_EQ(*token == t43, c.kept);
    EXPECT_EQ(read_file(file), c.kept ? c.stored : *token + "\n");
    EXPECT_EQ(mode_of(file), 0600u);
    // Among the replaced cases, the empty file starts in a 0755 folder, so there the folder must
    // really change to 0700.
    if (!c.kept) {
      EXPECT_EQ(mode_of(home.app_data()), 0700u);
    }
  }
}

TEST(DesktopToken, ConcurrentCallersAgreeOnOneToken) {
  testing::TempHome home;
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes its own element of a vector that is already full size, so the writes need
    // no lock. i is captured by value because the loop keeps changing it.
    threads.emplace_back([&, i] { seen[i] = ensure_desktop_token().value_or("failed"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  // Also catches the case where every call failed: the entries would then agree on "failed", but
  // the file would not hold it.
  EXPECT_EQ(read_file(home.app_data() / "desktop-token"), seen[0] + "\n");
}

TEST(DesktopToken, FailsWithIoErrorWhenTheFolderCannotBeCreated) {
  testing::TempHome home;
  // A file where the data folder should be.
  write_file(home.path() / ".local" / "share", "in the way");
  auto token = ensure_desktop_token();
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().kind(), DesktopErrorKind::Io);
  // Only the start of the system error suffix is checked; the number after it is left open.
  EXPECT_NE(token.error().text().find("(os error "), std::string::npos) << token.error().text();
}

}  // namespace
}  // namespace orvane
