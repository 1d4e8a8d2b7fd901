// The naming rules of the transfer jobs, the paths a delete refuses, the
// link count an overwrite reads from a listing's long name, and the hidden
// temporary name of a remote write.
#include <gtest/gtest.h>

#include <regex>

#include "remote_fs/remote_replace.h"
#include "remote_fs/transfer_names.h"
#include "util/utf8.h"

namespace orvane::remote_fs {
namespace {

// Both functions work on the text alone. Trailing slashes go first and the last component is the
// name, so "/srv/logs///" gives "logs"; where nothing is left, "download" stands in. A final "."
// or ".." is passed through as it stands, and it is is_plain_local_name that turns it down:
// "/srv/x/../" gives "..", not plain. Quotes, "$(x)" and a newline are kept and count as plain.
TEST(TransferNames, DownloadLocalName) {
  struct Case {
    const char* remote;
    const char* name;
    bool plain;
  };
  const Case kCases[] = {
      {"/srv/a.txt", "a.txt", true},
      {"/srv/logs/", "logs", true},
      {"/srv/logs///", "logs", true},
      {"~", "~", true},
      {"/", "download", true},
      {"", "download", true},
      {"a.txt", "a.txt", true},
      {"/srv/..", "..", false},
      {"/srv/.", ".", false},
      {"/srv/x/../", "..", false},
      {"/srv/odd 'q' $(x)\n`y`", "odd 'q' $(x)\n`y`", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(download_local_name(c.remote), c.name);
    EXPECT_EQ(is_plain_local_name(download_local_name(c.remote)), c.plain);
  }
  // The explicit length keeps the NUL in the string; built from the literal alone it would end at
  // "a" and the check would test nothing.
  EXPECT_FALSE(is_plain_local_name(std::string("a\0b", 3)));
  EXPECT_FALSE(is_plain_local_name(""));
}

// Unlike a download name, a trailing "/." is dropped here ("/home/u/dir/./" gives "dir"), and ".."
// becomes "upload" instead of being handed back for a later refusal.
TEST(TransferNames, UploadRemoteNameAndFolder) {
  struct Case {
    const char* local;
    const char* name;
  };
  const Case kCases[] = {
      {"/home/u/a.txt", "a.txt"}, {"a.txt", "a.txt"},     {"/home/u/dir/", "dir"}, {"/home/u/dir/.", "dir"},
      {"/home/u/dir/./", "dir"},  {"/home/u/..", "upload"}, {"/", "upload"},       {".", "upload"},
      {"", "upload"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.local);
    EXPECT_EQ(upload_remote_name(c.local), c.name);
  }
  EXPECT_EQ(upload_folder_text("/srv/in/"), "/srv/in");
  EXPECT_EQ(upload_folder_text("/srv/in"), "/srv/in");
  // The root becomes the empty text, so that folder + "/" + name gives "/a.txt" and not "//a.txt".
  EXPECT_EQ(upload_folder_text("/"), "");
  EXPECT_EQ(upload_folder_text("///"), "");
  EXPECT_EQ(upload_folder_text("~"), "~");
}

// No parent (nullopt) is the answer where the text names none: a bare "x", the root and the empty
// path. A child of the root must give "/", not an empty string, also for "//srv".
TEST(TransferNames, RemoteParentDir) {
  struct Case {
    const char* path;
    std::optional<std::string> parent;
  };
  const Case kCases[] = {
      {"/srv/a/b", "/srv/a"}, {"/srv/a/", "/srv"}, {"/srv", "/"},          {"~/x", "~"},
      {"x", std::nullopt},    {"/", std::nullopt}, {"", std::nullopt},     {"//srv", "/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(remote_parent_dir(c.path), c.parent);
  }
}

// This check knows neither the home's real path nor any link, so it refuses only what the text
// settles: "~/a/.." folds to "~", "a/.." to ".", and "/srv/../.." stays at the root. "~/.."
// passes, since what it names depends on where the home lies.
TEST(TransferNames, DeleteRefusesRootHomeAndEmptyBeforeConnecting) {
  struct Case {
    const char* path;
    bool refused;
  };
  const Case kCases[] = {
      {"", true},          {".", true},        {"./", true},       {"/", true},       {"//", true},
      {"/./", true},       {"/..", true},      {"/srv/..", true},  {"/srv/../..", true}, {"~", true},
      {"~/", true},        {"~//.", true},     {"~/a/..", true},   {"a/..", true},    {"~/a", false},
      {"/srv", false},     {"a", false},       {"~/..", false},    {"~user", false},  {"/srv/a/..", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(delete_path_refused(c.path), c.refused);
  }
}

// Both sides are normalised before they are compared, so a trailing slash on either makes no
// difference. The match is on equality, not on a prefix: with "/" as the home, "/srv" is still
// allowed.
TEST(TransferNames, RootOrHomeAfterResolution) {
  struct Case {
    const char* resolved;
    const char* home;
    bool refused;
  };
  const Case kCases[] = {
      {"/home/u", "/home/u", true},       {"/home/u/", "/home/u", true},  {"//home//u/.", "/home/u", true},
      {"/home/u/x/..", "/home/u", true},  {"/home/x/../u", "/home/u", true}, {"/home/u", "/home/u/", true},
      {"/", "/home/u", true},             {"x/..", "/home/u", true},      {"/home/u/x", "/home/u", false},
      {"/home", "/home/u", false},        {"x", "/home/u", false},        {"/srv", "/", false},             {"/", "/", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.resolved) + " home " + c.home);
    EXPECT_EQ(is_root_or_home(c.resolved, c.home), c.refused);
  }
}

// The long name is the server's free text: only a clear "ls -l" form counts.
TEST(TransferNames, LinkCountOfALongName) {
  struct Case {
    const char* longname;
    std::optional<uint32_t> links;
  };
  // The count must be a whole field of digits that fits 32 bits: "2x" is not read as 2, and
  // 99999999999 (above 4294967295) gives nullopt instead of a wrapped number. The mode may carry a
  // trailing "+", and the count may end the text.
  const Case kCases[] = {
      {"-rw-r--r--    2 u        g            11 Dec 15 04:00 file.txt", 2},
      {"drwxr-xr-x   12 root     root       4096 Dec 15 04:00 dir", 12},
      {"-rw-r--r--+ 1 u g 0 Jan 1 00:00 acl", 1},
      {"-rw-r--r-- 1", 1},
      {"-rw-r--r--", std::nullopt},
      {"-rw-r--r--    x u g", std::nullopt},
      {"-rw-r--r--    99999999999 u g", std::nullopt},
      {"-rw-r--r--    2x u g", std::nullopt},
      {"file.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.longname);
    EXPECT_EQ(long_name_links(c.longname), c.links);
  }
}

// The hidden temporary name beside a target: never longer than a folder
// takes, cut on a character boundary, always hidden and random.
TEST(TransferNames, HiddenTemporaryNameFitsTheLongestName) {
  std::string cjk85;
  for (int i = 0; i < 85; ++i) cjk85 += "名";
  struct Case {
    std::string name;
    const char* suffix;
    size_t kept;  // bytes of the name in the temporary one
  };
  // The dots, the 16 hex digits and the suffix leave 233 bytes for ".tmp" and 232 for ".part".
  // With the two-byte "é" in front, 2 + 77 * 3 = 233 just fits the first; the second drops one
  // more character, 2 + 76 * 3 = 230.
  const Case kCases[] = {
      {"a.txt", ".tmp", 5},
      // 1 + 233 + 1 + 16 + 4 = 255: still whole.
      {std::string(233, 'x'), ".tmp", 233},
      {std::string(234, 'x'), ".tmp", 233},
      {std::string(255, 'x'), ".part", 232},
      // Room for 232 or 233 bytes: 77 characters of three bytes (231), never a
      // part of one.
      {cjk85, ".part", 231},
      {cjk85, ".tmp", 231},
      {"é" + cjk85.substr(0, 3 * 84), ".tmp", 233},
      {"é" + cjk85.substr(0, 3 * 84), ".part", 230},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name + c.suffix);
    const std::string temp = hidden_temporary_beside("/srv/dir/" + c.name, c.suffix);
    ASSERT_TRUE(temp.starts_with("/srv/dir/."));
    // "/srv/dir/" is 9 bytes, so the name keeps its leading dot, which counts towards the limit.
    const std::string name = temp.substr(9);
    EXPECT_LE(name.size(), kRemoteNameMaxBytes);
    EXPECT_TRUE(is_valid_utf8(name));
    EXPECT_EQ(name.substr(1, c.kept), c.name.substr(0, c.kept));
    const std::string tail = name.substr(1 + c.kept);
    // 17 is the dot and its 16 hex digits. As the tail starts right after the kept bytes, a name
    // cut one byte earlier or later than expected fails here too.
    EXPECT_TRUE(std::regex_match(tail.substr(0, 17), std::regex("\\.[0-9a-f]{16}"))) << tail;
    EXPECT_EQ(tail.substr(17), c.suffix);
    EXPECT_NE(temp, hidden_temporary_beside("/srv/dir/" + c.name, c.suffix));
  }
}

}  // namespace
}  // namespace orvane::remote_fs
