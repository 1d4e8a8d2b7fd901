// The remote_fs records, their JSON, the error texts and the classification of
// SFTP client errors; the path rules of the read operations.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "remote_fs/read_ops.h"
#include "remote_fs/records.h"
#include "remote_fs/texts.h"

namespace orvane::remote_fs {
namespace {

// The kind depends on the type bits alone, and permissions that the server did not send give
// "other".
TEST(RemoteFsRecords, KindFromPermissions) {
  struct Case {
    std::optional<uint32_t> permissions;
    const char* kind;
  };
  // The type is a number in the top four bits, not a set of flags, so it has to be compared whole.
  // 0xA1FF is a symlink although it contains the regular file bit 0x8000, 0xC1ED is a socket
  // although it contains both 0x8000 and the directory bit 0x4000, and 0x61B0 is a block device
  // that also contains 0x4000. A test of single bits would get these wrong.
  const Case kCases[] = {
      {std::nullopt, "other"}, {0x81A4, "file"},  {0x41ED, "dir"},   {0xA1FF, "symlink"},
      {0x61B0, "other"},       {0xC1ED, "other"}, {0x1180, "other"}, {0x2190, "other"},
      {0, "other"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.permissions ? std::to_string(*c.permissions) : "none");
    EXPECT_EQ(kind_name(remote_fs_entry_kind(c.permissions)), c.kind);
  }
}

// Whole texts are compared, so a renamed, moved or missing key fails. Optional values that are
// absent stay in the output as null, and modes are written in decimal: 0100644 becomes 33188 and
// 0120777 becomes 41471.
TEST(RemoteFsRecords, CompactJsonWithEveryKeyInOrder) {
  RemoteFsEntry file{"a.txt", RemoteFsKind::File, 12, 1700000000, 0100644, std::nullopt};
  EXPECT_EQ(to_json(file).dump(),
            R"({"name":"a.txt","kind":"file","size":12,"mtime":1700000000,"mode":33188,"symlink_target":null})");
  RemoteFsEntry link{"l", RemoteFsKind::Symlink, 3, 0, 0120777, "../t \"q\""};
  EXPECT_EQ(to_json(std::vector{link}).dump(),
            R"([{"name":"l","kind":"symlink","size":3,"mtime":0,"mode":41471,"symlink_target":"../t \"q\""}])");
  EXPECT_EQ(to_json(std::vector<RemoteFsEntry>{}).dump(), "[]");
  EXPECT_EQ(to_json(RemoteFsHead{"", true, 5}).dump(), R"({"bytes_b64":"","truncated":true,"total_size":5})");
  EXPECT_EQ(to_json(RemoteFsProgress{7, RemoteFsProgressState::Error, "/x", 1, 2, "boom"}).dump(),
            R"({"task_id":7,"state":"error","current_path":"/x","files_done":1,"files_total":2,"message":"boom"})");
  EXPECT_EQ(to_json(RemoteFsProgress{7, RemoteFsProgressState::Cancelled, std::nullopt, 0, 0, std::nullopt}).dump(),
            R"({"task_id":7,"state":"cancelled","current_path":null,"files_done":0,"files_total":0,"message":null})");
}

TEST(RemoteFsRecords, ErrorDisplayTexts) {
  struct Case {
    RemoteFsError error;
    const char* text;
  };
  // Each kind puts its own prefix before the payload; a cancellation has no payload and so no
  // colon.
  const Case kCases[] = {
      {RemoteFsError::cancelled(), "操作已取消"},
      {RemoteFsError::not_found("x"), "路径不存在: x"},
      {RemoteFsError::permission_denied("x"), "权限不足: x"},
      {RemoteFsError::invalid_path("x"), "路径不合法: x"},
      {RemoteFsError::remote("Timeout"), "远端错误: Timeout"},
      {RemoteFsError::transfer("解析远端 HOME 超时"), "传输错误: 解析远端 HOME 超时"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(RemoteFsRecords, ClassifyRemoteError) {
  struct Case {
    const char* text;
    RemoteFsErrorKind kind;
  };
  // Matching looks for phrases anywhere in the text and respects case: "user not found" is
  // NotFound, while "user Not found" and "permission denied" fall through to Remote. When both
  // phrases occur, not found wins even though the text also says "Permission denied".
  const Case kCases[] = {
      {"No such file: No such file", RemoteFsErrorKind::NotFound},
      {"Failure: Permission denied by policy", RemoteFsErrorKind::PermissionDenied},
      {"Permission denied: denied", RemoteFsErrorKind::PermissionDenied},
      {"Failure: user not found", RemoteFsErrorKind::NotFound},
      {"Failure: user Not found", RemoteFsErrorKind::Remote},
      {"Failure: not found, Permission denied", RemoteFsErrorKind::NotFound},
      {"Timeout", RemoteFsErrorKind::Remote},
      {"I/O: SSH connection closed", RemoteFsErrorKind::Remote},
      {"permission denied", RemoteFsErrorKind::Remote},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const RemoteFsError e = classify_remote_error(c.text);
    EXPECT_EQ(e.kind(), c.kind);
    // Classifying must not shorten or reword the text, since it is what the user gets to see after
    // the prefix.
    EXPECT_EQ(e.payload(), c.text);
  }
}

TEST(RemoteFsPaths, ResolveAgainstHome) {
  struct Case {
    const char* path;
    const char* home;
    const char* resolved;
  };
  // Only "~" alone or a leading "~/" is replaced. "~other/x", a tilde further inside, relative
  // paths and a leading space pass through unchanged. The join never doubles the slash: "~/docs"
  // gives /home/u/docs whether or not the home ends in one, and "~/" with the home "/" stays "/".
  const Case kCases[] = {
      {"~", "/home/u", "/home/u"},        {"~/", "/home/u", "/home/u/"},      {"~/", "/", "/"},
      {"~/docs", "/home/u", "/home/u/docs"}, {"~/docs", "/home/u/", "/home/u/docs"},
      {"~other/x", "/home/u", "~other/x"}, {"docs", "/home/u", "docs"},         {"", "/home/u", ""},
      {"/abs/~/x", "/home/u", "/abs/~/x"}, {" ~", "/home/u", " ~"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(resolve_remote_path(c.path, c.home), c.resolved);
  }
}

TEST(RemoteFsPaths, StatNameAndChildPath) {
  struct NameCase {
    const char* path;
    const char* name;
  };
  // The name is the last real component, with trailing slashes and "." parts skipped: "/srv/./"
  // gives "srv". Where no such name exists, as with "/", "//" or a path ending in "..", the whole
  // text is returned.
  const NameCase kNames[] = {{"/srv/data/", "data"}, {"/", "/"},      {"a/..", "a/.."}, {"/srv/./", "srv"},
                             {"x", "x"},             {"", ""},        {"//", "//"},     {"/a/b/.", "b"}};
  for (const auto& c : kNames) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(stat_entry_name(c.path), c.name);
  }
  // A slash is added only if the parent does not already end in one, so the root gives "/etc" and
  // not "//etc". An empty parent counts as not ending in one and gives "/a".
  EXPECT_EQ(join_remote_child("/", "etc"), "/etc");
  EXPECT_EQ(join_remote_child("/home/u", "a.txt"), "/home/u/a.txt");
  EXPECT_EQ(join_remote_child("/home/u/", "a.txt"), "/home/u/a.txt");
  EXPECT_EQ(join_remote_child("", "a"), "/a");
}

}  // namespace
}  // namespace orvane::remote_fs
