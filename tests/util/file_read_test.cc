/*
 * Checks which paths read_regular_file reads, skips or fails on, using a fresh directory for the
 * fixture. A regular file gives its text, also through a symlink; a FIFO or device gives a
 * successful but empty optional; a directory or missing target gives an errno value. Callers can
 * thus tell a skipped path from a failed one.
 */
#include "util/file_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/fifo.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class ReadRegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-read-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so tmpl holds the real path only after this
    // call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(ReadRegularFile, ReadsFilesAndSkipsWhatIsNotOne) {
  std::ofstream(dir_ / "text") << "line\n";
  std::ofstream(dir_ / "empty");
  fs::create_directory(dir_ / "folder");
  ASSERT_TRUE(orvane::testing::make_fifo(dir_ / "fifo"));
  fs::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
  fs::create_symlink(dir_ / "text", dir_ / "link-to-text");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");

  struct Case {
    fs::path path;
    std::optional<std::string> text;  // nullopt: skipped
    int error = 0;                    // an errno value instead of a result
  };
  const Case cases[] = {
      {dir_ / "text", "line\n"},
      {dir_ / "empty", ""},
      {dir_ / "link-to-text", "line\n"},
      {dir_ / "fifo", std::nullopt},
      {dir_ / "link-to-fifo", std::nullopt},
      {"/dev/null", std::nullopt},  // a device
      {dir_ / "folder", std::nullopt, EISDIR},
      {dir_ / "missing", std::nullopt, ENOENT},
      {dir_ / "dangling", std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Opening a FIFO for reading normally blocks until a writer comes, hence the check that the
    // call ended in time.
    const auto [got, in_time] =
        orvane::testing::run_beside_fifos([&] { return read_regular_file(c.path); }, {dir_ / "fifo"});
    EXPECT_TRUE(in_time);
    if (c.error != 0) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      // Both sides are optionals: an empty file must give "", which differs from the nullopt of a
      // skipped one.
      EXPECT_EQ(*got, c.text);
    }
  }
}

}  // namespace
}  // namespace orvane
