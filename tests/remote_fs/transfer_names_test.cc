// The naming rules of the transfer jobs, the paths a delete refuses, and the
// link count an overwrite reads from a listing's long name.
#include <gtest/gtest.h>

#include "remote_fs/remote_replace.h"
#include "remote_fs/transfer_names.h"

namespace orvane::remote_fs {
namespace {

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
  EXPECT_FALSE(is_plain_local_name(std::string("a\0b", 3)));
  EXPECT_FALSE(is_plain_local_name(""));
}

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
  EXPECT_EQ(upload_folder_text("/"), "");
  EXPECT_EQ(upload_folder_text("///"), "");
  EXPECT_EQ(upload_folder_text("~"), "~");
}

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

}  // namespace
}  // namespace orvane::remote_fs
