// The desktop_fs frame without a server: the remote path rules, the sorting
// and JSON of the replies, the request records, and the refusals that must
// come before any connection (run through the real command table against a
// port where nothing listens, so a call that connected would answer the
// connection's error instead).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "launch/remote_rig.h"
#include "remote_fs/command_caller.h"
#include "remote_fs/desktop_fs_ops.h"
#include "remote_fs/desktop_fs_paths.h"
#include "remote_fs/desktop_fs_records.h"
#include "remote_fs/desktop_fs_texts.h"
#include "support/fifo.h"
#include "support/temp_home.h"
#include "util/utf8.h"

namespace orvane::remote_fs {
namespace {

namespace fs = std::filesystem;
namespace dt = desktop_fs_texts;

// Folds a result into one string, so a table can state a path or an error in the same column.
std::string outcome(const std::expected<std::string, DesktopError>& r) {
  return r ? *r : "error: " + r.error().text();
}

// The home is passed in as a text, so no server is needed to check how a path is trimmed and its
// tilde expanded.
TEST(DesktopFsPaths, CheckAndExpand) {
  struct Case {
    std::string path;
    std::string home;
    std::string want;
  };
  // The path is trimmed first, and a blank one becomes ".". A tilde counts only alone or before a
  // slash, so "~user/x" stays as it is. Slashes at the end of the home are cut, which turns
  // "/home/u/" and "~/notes.txt" into "/home/u/notes.txt". A blank home is an error for "~" but
  // does not matter for "/etc". The row with a NUL gives its length, as the literal would
  // otherwise end at that byte.
  const Case kCases[] = {
      {"~", "/home/u", "/home/u"},
      {"~", "/home/u/", "/home/u"},
      {"~/", "/home/u", "/home/u/"},
      {" ~/src ", "/home/u", "/home/u/src"},
      {"\u3000~/src\u00A0", "/home/u", "/home/u/src"},  // Unicode white space
      {"~/notes.txt", "/home/u/", "/home/u/notes.txt"},
      {"~/notes.txt", "/", "/notes.txt"},
      {"~/~/a", "/home/u", "/home/u/a"},
      {"~//a", "/home/u", "/home/u//a"},
      {"~user/x", "/home/u", "~user/x"},
      {"/etc", "/home/u", "/etc"},
      {"src", "/home/u", "src"},
      {"", "/home/u", "."},
      {"   ", "/home/u", "."},
      {"~", "//", "/"},  // a home of slashes alone is the root
      {"~/x", "//", "/x"},
      {"~", "  ", "error: " + std::string(dt::kHomeUnknown)},
      {std::string("/a\0b", 4), "/home/u", "error: " + std::string(dt::kNulInPath)},
      {"/etc", "", "/etc"},  // the home only matters for tilde paths
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("path=" + c.path + " home=" + c.home);
    EXPECT_EQ(outcome(expand_home_path(c.path, c.home)), c.want);
  }
}

// Checks how a folder and a single name are joined, and which names are refused.
TEST(DesktopFsPaths, JoinChildName) {
  struct Case {
    std::string dir;
    std::string name;
    std::string want;
  };
  const std::string bad = "error: " + std::string(dt::kBadFileName);
  // The name is trimmed and joined with exactly one slash, so "/srv" and "/srv/" give the same
  // path, and an empty folder counts as ".". A backslash is an ordinary character here. A NUL in
  // the name gives the bad name text, while a NUL in the folder gives the text for paths.
  const Case kCases[] = {
      {"/srv", " a.txt ", "/srv/a.txt"}, {"/", "a.txt", "/a.txt"},     {"/srv/", "a.txt", "/srv/a.txt"},
      {"", "a", "./a"},                  {"/srv", "a\\b", "/srv/a\\b"}, {"/srv", ".", bad},
      {"/srv", "..", bad},               {"/srv", "a/b", bad},           {"/srv", "", bad},
      {"/srv", "  ", bad},               {"/srv", std::string("a\0b", 3), bad},
      {std::string("/s\0", 3), "a", "error: " + std::string(dt::kNulInPath)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("dir=" + c.dir + " name=" + c.name);
    EXPECT_EQ(outcome(join_child_name(c.dir, c.name)), c.want);
  }
}

// Takes each path through the three functions side by side, since they treat doubled slashes and
// dots differently.
TEST(DesktopFsPaths, ParentFileNameKindAndNormalForm) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
    std::string file_name;
    std::string normal;
  };
  // For "/a//b" the parent keeps its slash, "/a/", while the folded form is "/a/b". A single "."
  // is folded away but still counts as a file name. A ".." stays in the folded form, because "/a"
  // may be a link and its parent then lies elsewhere, which text alone cannot tell.
  const Case kCases[] = {
      {"/home/u", "/home", "u", "/home/u"}, {"/home", "/", "home", "/home"},   {"/home/u/", "/home", "u", "/home/u"},
      {"/", std::nullopt, "", "/"},          {"", std::nullopt, "", "."},       {"src", std::nullopt, "src", "src"},
      {"/a//b", "/a/", "b", "/a/b"},         {"//", std::nullopt, "", "/"},     {"/./", "/", ".", "/"},
      {"~/.", "~", ".", "~"},                {"/a/../b", "/a/..", "b", "/a/../b"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_parent(c.path), c.parent);
    EXPECT_EQ(path_file_name(c.path), c.file_name);
    EXPECT_EQ(fold_remote_path(c.path), c.normal);
  }
  // The top four bits of the mode decide: 4 for a folder, 8 for a regular file, A for a link. A
  // FIFO (1) and an unknown mode both become "other".
  EXPECT_EQ(desktop_fs_kind_name(0x41ED), "directory");
  EXPECT_EQ(desktop_fs_kind_name(0x81A4), "file");
  EXPECT_EQ(desktop_fs_kind_name(0xA1FF), "symlink");
  EXPECT_EQ(desktop_fs_kind_name(0x11B6), "other");
  EXPECT_EQ(desktop_fs_kind_name(std::nullopt), "other");
}

// Sorts a shuffled list with the comparison the listing needs, without any server.
TEST(DesktopFsRecords, SortsDirectoriesFirstThenLowerCasedNames) {
  auto entry = [](std::string name, std::string kind) {
    DesktopFsEntry e;
    e.name = std::move(name);
    e.kind = std::move(kind);
    return e;
  };
  std::vector<DesktopFsEntry> entries = {entry("banana2", "file"), entry("zdir", "directory"),
                                         entry("Banana", "file"),  entry("ba", "file"),
                                         entry("link", "symlink"), entry("apple", "file"),
                                         entry("b", "file"),       entry("Éclair", "file"),
                                         entry("B", "file"),       entry("Adir", "directory")};
  // A stable sort, because "b" and "B" have the same lower-cased name and stay in the order they
  // came in.
  std::stable_sort(entries.begin(), entries.end(), compare_fs_entries);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // "ba" follows "B" since both are compared in lower case, where "b" is the start of "ba". The
  // link stands among the files, and "Éclair" comes last because its first letter lies beyond
  // ASCII.
  EXPECT_EQ(names, (std::vector<std::string>{"Adir", "zdir", "apple", "b", "B", "ba", "Banana", "banana2", "link",
                                             "Éclair"}));
}

// Keys must appear even when their value is unknown, and in this order.
TEST(DesktopFsRecords, RepliesAreCompactWithEveryKeyInOrder) {
  DesktopFsListing listing{"/srv", std::nullopt, {}};
  DesktopFsEntry e;
  e.name = "a";
  e.path = "/srv/a";
  e.kind = "other";
  listing.entries.push_back(e);
  // The first entry was copied into the list before these values were set, so it shows the unknown
  // case: size 0, but null for the time and the mode.
  e.modified = 7;
  e.permissions = 0100644;
  e.size = 3;
  listing.entries.push_back(e);
  // The mode is written as a decimal number: octal 0100644 is 33188.
  EXPECT_EQ(to_json(listing).dump(),
            R"({"path":"/srv","parent":null,"entries":[)"
            R"({"name":"a","path":"/srv/a","kind":"other","size":0,"modified":null,"permissions":null},)"
            R"({"name":"a","path":"/srv/a","kind":"other","size":3,"modified":7,"permissions":33188}]})");
  // The size is in bytes, so the one character "é" goes with 2.
  EXPECT_EQ(to_json(DesktopFsTextFile{"/f", "é", 2, false}).dump(),
            R"({"path":"/f","content":"é","size":2,"truncated":false})");
}

// A wrong type inside the configuration must be reported by its kind alone, as the value could be
// a password typed into the wrong field.
TEST(DesktopFsRecords, DecodingErrorsNeverShowTheConfigValues) {
  // Built from text, as the bridge reads it (a non-negative number is unsigned there).
  const Json cfg = Json::parse(R"({"host":"h","port":22,"username":"u","password":"hunter2","installRoot":"~/o",)"
                               R"("remotePort":1,"localPort":2})");
  struct Case {
    std::string label;
    Json req;
    std::string want;
  };
  Json bad_password = cfg;
  bad_password["password"] = 987654321;
  Json bad_port = cfg;
  bad_port["port"] = "s3cret-port";
  Json bad_key = cfg;
  bad_key["privateKey"] = Json::array({"a"});
  // The first three rows put a wrong value into the configuration, and the message names its type
  // without quoting it. The last row fails at the outer record, where the value is quoted, as the
  // text "x" shows.
  const Case kCases[] = {
      {"password as a number", {{"cfg", bad_password}, {"path", "/"}}, "invalid type: integer, expected a string"},
      {"port as a text", {{"cfg", bad_port}, {"path", "/"}}, "invalid type: string, expected u16"},
      {"key as a list", {{"cfg", bad_key}, {"path", "/"}}, "invalid type: sequence, expected a string"},
      {"no path", {{"cfg", cfg}}, "missing field `path`"},
      {"not a record", Json("x"), "invalid type: string \"x\", expected struct DesktopFsRequest"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    auto r = DesktopFsRequest::from_json_value(c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
  }
  // A null remoteName decodes to no name, the same as a field without a value, and the rest of the
  // record is still read.
  auto ok = DesktopFsUploadRequest::from_json_value(
      {{"cfg", cfg}, {"localPath", "~/a"}, {"remoteDir", "/srv"}, {"remoteName", nullptr}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->cfg.value.password, "hunter2");
  EXPECT_FALSE(ok->remote_name.has_value());
  EXPECT_EQ(DesktopFsMoveRequest::from_json_value({{"cfg", cfg}, {"fromPath", "/a"}}).error(), "missing field `toPath`");
}

// A fault has two parts: how many bytes before it are valid, and how long the bad sequence is. An
// absent length means the text ended inside a sequence that could still have been completed.
TEST(DesktopFsText, Utf8FaultsAreDescribedByPosition) {
  struct Case {
    std::string bytes;
    std::optional<size_t> valid_up_to;
    std::optional<size_t> error_len;
  };
  // In "ab\xE2\x82x" the two bytes after "ab" start a three-byte character that "x" breaks off, so
  // the fault is at 2 with length 2. Without the "x" the same bytes are merely cut short and have
  // no length.
  const Case kCases[] = {
      {"plain é", std::nullopt, std::nullopt},
      {"\xFF\xFE", 0, 1},
      {"ab\xC3", 2, std::nullopt},        // cut short at the end
      {"ab\xE2\x82", 2, std::nullopt},
      {"ab\xE2\x82x", 2, 2},              // a broken sequence inside
      {"a\xFF", 1, 1},                    // a bad lead byte at the end is not "incomplete"
      {"\xED\xA0\x80", 0, 1},             // a surrogate
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    const auto fault = find_utf8_fault(c.bytes);
    // An absent valid_up_to in the table means that the text is valid and no fault may be found.
    ASSERT_EQ(fault.has_value(), c.valid_up_to.has_value());
    if (!fault) continue;
    EXPECT_EQ(fault->valid_up_to, *c.valid_up_to);
    EXPECT_EQ(fault->error_len, c.error_len);
  }
}

// Two checks share the work. The first sees the path as it was typed and needs no home; the second
// compares a resolved path with the home.
TEST(DesktopFsDeleteGuard, RefusesTheRootTheCurrentFolderAndTheHomeInEverySpelling) {
  struct Case {
    std::string path;
    std::string home;
    std::optional<std::string> by_text;
    std::optional<std::string> resolved;
  };
  const std::string root = dt::kDeleteRoot;
  const std::string home = dt::kDeleteHome;
  // The tilde rows are caught by the text check alone, as the second one takes "~" literally. The
  // spelled-out home is the reverse: only the second check knows it, and it ignores doubled
  // slashes, a final "/." and a trailing slash on either side. The root and the current folder are
  // caught by both. A home of "/" does not block "/srv" below it.
  const Case kCases[] = {
      {"", "/home/u", root, root},           {" ", "/home/u", root, root},
      {".", "/home/u", root, root},          {"./", "/home/u", root, root},
      {"/", "/home/u", root, root},          {"//", "/home/u", root, root},
      {"/./", "/home/u", root, root},        {"~", "/home/u", home, std::nullopt},
      {" ~ ", "/home/u", home, std::nullopt}, {"~/", "/home/u", home, std::nullopt},
      {"~//", "/home/u", home, std::nullopt}, {"~/.", "/home/u", home, std::nullopt},
      {"/home/u", "/home/u", std::nullopt, home}, {"/home/u/", "/home/u/", std::nullopt, home},
      {"/home//u/.", "/home/u", std::nullopt, home}, {"/home/u/x", "/home/u", std::nullopt, std::nullopt},
      {"~/x", "/home/u", std::nullopt, std::nullopt}, {"/srv", "/", std::nullopt, std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("path=" + c.path + " home=" + c.home);
    auto text = delete_refusal_by_text(c.path);
    EXPECT_EQ(text ? std::optional(text->text()) : std::nullopt, c.by_text);
    auto resolved = delete_refusal_resolved(c.path, c.home);
    EXPECT_EQ(resolved ? std::optional(resolved->text()) : std::nullopt, c.resolved);
  }
}

// Fixture for calls that must be answered before a connection is tried. Each gets a complete
// configuration, so a refusal comes from the command itself and not from decoding.
class DesktopFsRefusalTest : public ::testing::Test {
 protected:
  // The ports are unsigned, as they would be when parsed from text, since the JSON library keeps
  // signed and unsigned numbers apart.
  Json cfg() const {
    return {{"host", "127.0.0.1"}, {"port", port_},     {"username", "nobody"}, {"password", "pw"},
            {"installRoot", "~/o"}, {"remotePort", 1u}, {"localPort", 2u}};
  }
  std::string log() const {
    std::ifstream in(home_.app_data() / "desktop.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Declared before caller_, so it exists before the caller is built and is destroyed after it.
  testing::TempHome home_;
  // A loopback port where nothing listens: a call that tries to connect fails
  // at once with the connection's own error, never with a refusal text.
  uint16_t port_ = testing::free_local_port();
  testing::CommandCaller caller_;
};

// A refusal text proves that no connection was tried, since the closed port would have given
// another error. The call is logged all the same.
TEST_F(DesktopFsRefusalTest, DeleteRefusesRootAndHomeBeforeConnectingAndStillLogs) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case kCases[] = {
      {"~", dt::kDeleteHome}, {" ~\t", dt::kDeleteHome}, {"~/", dt::kDeleteHome}, {"~/.", dt::kDeleteHome},
      {"", dt::kDeleteRoot},  {"  ", dt::kDeleteRoot},   {".", dt::kDeleteRoot},  {"/", dt::kDeleteRoot},
      {"//", dt::kDeleteRoot}, {"/./", dt::kDeleteRoot},
  };
  for (const auto& c : kCases) {
    // The brackets make the blank paths visible in a failure message.
    SCOPED_TRACE("path=[" + c.path + "]");
    for (bool is_dir : {false, true}) {
      EXPECT_EQ(caller_.text("desktop_fs_delete", {{"req", {{"cfg", cfg()}, {"path", c.path}}}, {"isDir", is_dir}}),
                "error: " + c.want);
    }
  }
  // The log holds the path as sent, before any folding: "/./" is not shortened to "/".
  EXPECT_NE(log().find(" desktop_fs_delete host=127.0.0.1 path=~ is_dir=false\n"), std::string::npos) << log();
  EXPECT_NE(log().find(" desktop_fs_delete host=127.0.0.1 path=/./ is_dir=true\n"), std::string::npos) << log();
  // The same request with a real path does try to connect.
  const std::string other =
      caller_.text("desktop_fs_delete", {{"req", {{"cfg", cfg()}, {"path", "/tmp/x"}}}, {"isDir", false}});
  EXPECT_EQ(other.find(dt::kDeleteRoot), std::string::npos);
  // The search at position 0 asks whether the answer starts with "error: ". Together with the line
  // before, it shows that the path passed the check and the call failed for another reason.
  EXPECT_NE(other.rfind("error: ", 0), std::string::npos);
}

// The local file is checked before anything is sent, so each bad source gets its own text and not
// the connection's error.
TEST_F(DesktopFsRefusalTest, UploadRefusesWhatIsNoRegularFileBeforeConnecting) {
  const fs::path dir = home_.path() / "up";
  fs::create_directories(dir / "folder");
  const fs::path fifo = dir / "pipe";
  ASSERT_TRUE(testing::make_fifo(fifo));
  fs::create_symlink(dir / "missing", dir / "dangling");
  fs::create_symlink(dir / "folder", dir / "folder-link");
  // The byte FF is not valid in UTF-8, so this existing regular file has no name that could be
  // used on the server.
  std::ofstream(dir / "\xFF.bin") << "x";

  struct Case {
    std::string local;
    std::string want;
  };
  // Links are followed: one to a folder is refused like the folder, and a dangling one reports
  // that no file exists, under the link's own path. The tilde path appears expanded in the error.
  const Case kCases[] = {
      {(dir / "folder").string(), dt::kUploadOnlyFiles},
      {(dir / "folder-link").string(), dt::kUploadOnlyFiles},
      {fifo.string(), dt::kUploadOnlyFiles},
      {(dir / "missing").string(),
       std::string(dt::kLocalReadFailed) + (dir / "missing").string() + ": No such file or directory (os error 2)"},
      {(dir / "dangling").string(),
       std::string(dt::kLocalReadFailed) + (dir / "dangling").string() + ": No such file or directory (os error 2)"},
      {"~/up/missing",
       std::string(dt::kLocalReadFailed) + (dir / "missing").string() + ": No such file or directory (os error 2)"},
      {(dir / "\xFF.bin").string(), dt::kLocalNameUnknown},
  };
  // Opening a FIFO for reading waits until a writer comes, so the calls run under a helper that
  // reports whether they ended in time. The answers are collected first and compared afterwards.
  auto [answers, in_time] = testing::run_beside_fifos(
      [&] {
        std::vector<std::string> out;
        for (const auto& c : kCases) {
          // The request has no remoteName at all, so the name would have to come from the local
          // path. This is what brings out the error for the name that is not UTF-8.
          out.push_back(caller_.text("desktop_fs_upload",
                                     {{"req", {{"cfg", cfg()}, {"localPath", c.local}, {"remoteDir", "/tmp"}}}}));
        }
        return out;
      },
      {fifo});
  EXPECT_TRUE(in_time) << "the upload waited on the FIFO";
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].local);
    EXPECT_EQ(answers[i], "error: " + kCases[i].want);
  }
  // Unlike the error text, the log line keeps the tilde as it was typed.
  EXPECT_NE(log().find(" desktop_fs_upload host=127.0.0.1 local=~/up/missing remote_dir=/tmp\n"), std::string::npos);
}

// Errors in the arguments carry the name of the argument and of the command in front of the
// decoder's message.
TEST_F(DesktopFsRefusalTest, ArgumentErrorsNameTheRecordAndNeverEchoConfigValues) {
  Json c = cfg();
  c["password"] = 123456789;
  const std::string answer = caller_.text("desktop_fs_list", {{"req", {{"cfg", c}, {"path", "/"}}}});
  EXPECT_EQ(answer,
            "error: invalid args `req` for command `desktop_fs_list`: invalid type: integer, expected a string");
  // A key beside the request record is reported by its own name, "isDir", and not as an error in
  // "req".
  EXPECT_EQ(caller_.text("desktop_fs_delete", {{"req", {{"cfg", cfg()}, {"path", "/x"}}}}),
            "error: invalid args `isDir` for command `desktop_fs_delete`: command desktop_fs_delete missing required "
            "key isDir");
  // Here the whole record is a number, so its value is quoted. The wrong password above is
  // reported as "integer" without it.
  EXPECT_EQ(caller_.text("desktop_fs_rename", {{"req", 5}}),
            "error: invalid args `req` for command `desktop_fs_rename`: invalid type: integer `5`, expected struct "
            "DesktopFsMoveRequest");
  // Arguments are decoded before the command's body runs, and the log line belongs to the body.
  // This differs from the refusals of delete and upload, which do leave a line.
  EXPECT_EQ(log().find("desktop_fs_list"), std::string::npos) << "a refused call runs no body";
}

}  // namespace
}  // namespace orvane::remote_fs
