// The team space's rules and file helpers: ids, versions, trash ids, the
// folders, modification times, the atomic write and the path guard.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "team_space/store.h"
#include "team_space/texts.h"
#include "team_space_rig.h"

namespace orvane::team_space {
namespace {

using orvane::testing::names_in;
using orvane::testing::slurp;
using orvane::testing::spit;
using orvane::testing::TempHome;
using orvane::testing::WithoutRenameNoReplace;

// Checks the team space's rules and file helpers by calling them directly. The rules run as tables
// of inputs with the result each must give, and error_of folds a Result<void> into one string,
// "ok" or the error, so that one column can hold both outcomes. Tests that touch files hold a
// TempHome for their whole run and check the disk as well as the result. Moves are tried with and
// without the rename flag that refuses to replace, the second by way of WithoutRenameNoReplace,
// and one test runs its move in a child process.
std::string error_of(const Result<void>& r) { return r ? std::string("ok") : r.error(); }

TEST(TeamSpaceRules, ItemIdsVersionsAndKinds) {
  struct Case {
    std::string id;
    std::string want;
  };
  // Length is judged first, then the end characters, then the rest: an empty id reports length,
  // Abc reports its ends, and aBc, with good ends, reports its characters. The limit is exact: 64
  // passes and 65 does not.
  const Case ids[] = {
      {"a", "ok"},
      {"a-1_b", "ok"},
      {"", texts::kIdLength},
      {std::string(64, 'a'), "ok"},
      {std::string(65, 'a'), texts::kIdLength},
      {"-a", texts::kIdEnds},
      {"a_", texts::kIdEnds},
      {"Abc", texts::kIdEnds},
      {"a.b", texts::kIdChars},
      {"aBc", texts::kIdChars},
      {"a/b", texts::kIdChars},
      {"a..b", texts::kIdChars},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of(validate_item_id(c.id)), c.want);
  }
  const Case versions[] = {
      {"1.0.0-beta+7", "ok"},
      {"2024_01", "ok"},
      {std::string(32, '1'), "ok"},
      {std::string(33, '1'), texts::kVersionLength},
      {"", texts::kVersionLength},
      {"1 0", std::string(texts::kVersionChar) + "' '"},
      {"1\xC3\xA9", std::string(texts::kVersionChar) + "'\xC3\xA9'"},
      {"1@2", std::string(texts::kVersionChar) + "'@'"},
      {"a/b", std::string(texts::kVersionChar) + "'/'"},
      {"a\\b", std::string(texts::kVersionChar) + "'\\\\'"},
      {"a'b", std::string(texts::kVersionChar) + "'\\''"},
      {"a\nb", std::string(texts::kVersionChar) + "'\\n'"},
      {std::string("a\0b", 3), std::string(texts::kVersionChar) + "'\\0'"},
      {"a\x1b", std::string(texts::kVersionChar) + "'\\u{1b}'"},
  };
  for (const auto& c : versions) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(error_of(validate_version(c.id)), c.want);
  }
  EXPECT_TRUE(validate_kind("skill"));
  EXPECT_TRUE(validate_kind("tool"));
  EXPECT_EQ(validate_kind("Skill").error(), texts::kBadKind);
  EXPECT_EQ(validate_kind("").error(), texts::kBadKind);
}

TEST(TeamSpaceRules, TrashIdsMustHaveTheDeletesForm) {
  struct Case {
    std::string trash_id;
    Kind kind;
    bool ok;
  };
  // The form is eight digits, T, six digits, Z, a hyphen and then an item id. A tool may carry
  // .json after the id or go without; a skill may not carry it. A path in place of the id, an
  // empty id, a letter among the digits or _ for the hyphen is refused.
  const Case cases[] = {
      {"20261213T201530Z-t", Kind::kSkill, true},
      {"20261213T201530Z-my-tool.json", Kind::kTool, true},
      {"20261213T201530Z-my-tool", Kind::kTool, true},
      {"20261213T201530Z-t.json", Kind::kSkill, false},
      {"../../skills/x", Kind::kSkill, false},
      {"20261213T201530Z-../../x", Kind::kSkill, false},
      {"/etc/passwd", Kind::kTool, false},
      {"20261213T201530Z-a/b", Kind::kSkill, false},
      {"20261213T201530Z-a\\b", Kind::kSkill, false},
      {"..", Kind::kSkill, false},
      {"2026121xT201530Z-t", Kind::kSkill, false},
      {"20261213T201530Z_t", Kind::kSkill, false},
      {"20261213T201530Z-", Kind::kSkill, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trash_id);
    const auto r = validate_trash_id(c.trash_id, c.kind);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error(), texts::kTrashIdForm);
    }
  }
}

TEST(TeamSpaceStore, DirsCreateTheFourFoldersAndNothingElse) {
  TempHome home;
  // team_space_dirs takes no path: it works below the home that TempHome has set, so the TempHome
  // must be made first.
  ASSERT_TRUE(team_space_dirs());
  EXPECT_EQ(names_in(home.app_data() / "team-space"),
            (std::vector<std::string>{"installed-from-team", "skills", "tools", "trash"}));
  EXPECT_TRUE(names_in(home.app_data() / "team-space" / "trash").empty());
}

TEST(TeamSpaceStore, DirsReportTheFolderThatCannotBeMade) {
  TempHome home;
  spit(home.app_data() / "team-space" / "skills", "a file where a folder belongs");
  const auto r = team_space_dirs();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("mkdir " + (home.app_data() / "team-space" / "skills").string() + ": "))
      << r.error();
}

TEST(TeamSpaceStore, MtimeAndNumberTexts) {
  TempHome home;
  EXPECT_EQ(file_mtime_secs(home.path() / "missing"), 0.0);
  const fs::path f = home.path() / "f";
  spit(f, "x");
  timespec times[2] = {{1765657200, 250000000}, {1765657200, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_DOUBLE_EQ(file_mtime_secs(f), 1765657200.25);
  // Numbers are written without exponent or needless zeros: 1765657200.0 loses its fraction and
  // 1e21 is spelled out in full.
  EXPECT_EQ(plain_number_text(1765657200.25), "1765657200.25");
  EXPECT_EQ(plain_number_text(1765657200.0), "1765657200");
  EXPECT_EQ(plain_number_text(0.006), "0.006");
  EXPECT_EQ(plain_number_text(1e21), "1000000000000000000000");
}

TEST(TeamSpaceStore, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempHome home;
  const fs::path target = home.path() / "team" / "skills" / "x" / "SKILL.md";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  ASSERT_TRUE(write_file_atomic(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(write_file_atomic("SKILL.md", "x").error(), texts::kMissingParent);
}

TEST(TeamSpaceStore, AtomicWriteReplacesALinkAtTheTargetInsteadOfWritingThroughIt) {
  TempHome home;
  const fs::path outside = home.path() / "outside.txt";
  spit(outside, "keep");
  const fs::path target = home.path() / "t" / "tool.json";
  fs::create_directories(target.parent_path());
  fs::create_symlink(outside, target);
  // The content goes to a temporary file that is renamed over the target, and a rename replaces
  // the link itself, not what it points to.
  ASSERT_TRUE(write_file_atomic(target, "new"));
  EXPECT_EQ(slurp(outside), "keep");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(slurp(target), "new");
}

TEST(TeamSpaceStore, AtomicWriteFailureKeepsTheTargetAndNamesTheStep) {
  TempHome home;
  // A name so long that the temporary name beside it cannot be created.
  const fs::path long_name = home.path() / "w" / std::string(250, 'n');
  // The 250-byte name fits the usual limit of 255 bytes, but the temporary name is a dot, the
  // name, another dot and a suffix: 252 bytes before the suffix begins.
  spit(long_name, "old");
  // A folder where the file should go: the final rename fails.
  const fs::path folder = home.path() / "w" / "tool.json";
  // A file cannot be renamed over a folder, so this write gets past the temporary file and fails
  // at the last step.
  fs::create_directories(folder / "inside");
  struct Case {
    fs::path target;
    std::string want_prefix;
  };
  const Case cases[] = {
      {long_name, "create " + (long_name.parent_path() / ("." + long_name.filename().string() + ".")).string()},
      {folder, "rename " + (folder.parent_path() / ".tool.json.").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.filename().string().substr(0, 20));
    const auto r = write_file_atomic(c.target, "new");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
  }
  EXPECT_EQ(slurp(long_name), "old");
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  // No temporary file is left behind.
  EXPECT_EQ(names_in(home.path() / "w"), (std::vector<std::string>{std::string(250, 'n'), "tool.json"}));
}

TEST(TeamSpaceStore, PathGuard) {
  TempHome home;
  const fs::path root = home.path() / "team-space" / "skills";
  fs::create_directories(root / "a");
  fs::create_directories(home.path() / "elsewhere" / "deep");
  // skills2 starts with the same text as skills, so comparing paths as plain strings would wrongly
  // let it in.
  fs::create_directories(home.path() / "team-space" / "skills2");
  fs::create_symlink(home.path() / "elsewhere", root / "linked");
  fs::create_symlink(home.path() / "nowhere", root / "dangling");
  fs::create_symlink(root / "a", root / "inner-link");
  // The guard reports resolved paths, and the temporary home may itself lie below a link, so the
  // expected text is resolved too.
  const std::string canon_else = fs::canonical(home.path() / "elsewhere").string();

  struct Case {
    std::string name;
    fs::path target;
    std::string want;
  };
  // The existing part of the target is resolved and the missing rest is added unchanged:
  // linked/deep/new/SKILL.md becomes elsewhere/deep/new/SKILL.md and is outside. A link with no
  // target is refused under its own path. a/../b would end inside the root but is refused for its
  // dotdot, while ../../elsewhere is reported by where it leads.
  const Case cases[] = {
      {"new folder under the root", root / "new-id", "ok"},
      {"new file two levels down", root / "new-id" / "x" / "SKILL.md", "ok"},
      {"link to a folder inside", root / "inner-link" / "SKILL.md", "ok"},
      {"dotdot that stays inside", root / "a" / ".." / "b", texts::kParentComponent},
      {"sibling with a longer name", home.path() / "team-space" / "skills2" / "x",
       texts::kOutside + fs::canonical(home.path() / "team-space" / "skills2").string() + "/x"},
      {"folder that links elsewhere", root / "linked", texts::kOutside + canon_else},
      {"missing file below a linked folder", root / "linked" / "deep" / "new" / "SKILL.md",
       texts::kOutside + canon_else + "/deep/new/SKILL.md"},
      {"dangling link", root / "dangling" / "SKILL.md", texts::kOutside + (root / "dangling" / "SKILL.md").string()},
      {"dotdot out of the root", root / ".." / ".." / "elsewhere", texts::kOutside + canon_else},
      {"absolute elsewhere", "/etc/passwd", std::string(texts::kOutside) + "/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(ensure_inside_team_space(root, c.target)), c.want);
  }
}

TEST(TeamSpaceStore, MoveNeverReplaces) {
  TempHome home;
  spit(home.path() / "a", "a");
  spit(home.path() / "b", "b");
  const auto r = move_no_replace(home.path() / "a", home.path() / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().value(), EEXIST);
  EXPECT_EQ(slurp(home.path() / "b"), "b");
  fs::create_directories(home.path() / "empty");
  EXPECT_FALSE(move_no_replace(home.path() / "a", home.path() / "empty"));
  EXPECT_TRUE(move_no_replace(home.path() / "a", home.path() / "c"));
}

TEST(TeamSpaceStore, MoveNeverReplacesWhereTheFileSystemLacksTheFlag) {
  // Must live as long as the moves below, so that they run without the flag.
  WithoutRenameNoReplace without;
  TempHome home;
  const fs::path d = home.path();
  spit(d / "file", "file");
  spit(d / "taken-file", "taken");
  spit(d / "folder" / "SKILL.md", "skill");
  // A plain rename would silently replace an empty folder with a folder, and a file with a file,
  // so without the flag the move has to find the taken name itself.
  fs::create_directories(d / "empty");
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    int want;  // errno, 0 for a move
  };
  // In this order: the refusals find everything still in place.
  const Case kCases[] = {
      {"folder onto a file", "folder", "taken-file", EEXIST},
      {"folder onto an empty folder", "folder", "empty", EEXIST},
      {"file onto a file", "file", "taken-file", EEXIST},
      {"file onto a folder", "file", "empty", EEXIST},
      {"nothing to move", "nothing", "anywhere", ENOENT},
      {"folder to a free name", "folder", "moved-folder", 0},
      {"file to a free name", "file", "moved-file", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto r = move_no_replace(d / c.from, d / c.to);
    EXPECT_EQ(r ? 0 : r.error().value(), c.want) << (r ? "" : r.error().message());
    if (c.want == 0) {
      EXPECT_FALSE(exists_no_follow(d / c.from));
    }
  }
  EXPECT_EQ(slurp(d / "moved-folder" / "SKILL.md"), "skill");
  EXPECT_EQ(slurp(d / "moved-file"), "file");
  EXPECT_EQ(slurp(d / "taken-file"), "taken");
  EXPECT_TRUE(names_in(d / "empty").empty());
  EXPECT_EQ(names_in(d), (std::vector<std::string>{"empty", "moved-file", "moved-folder", "taken-file"}));
}

// A file is moved there by a second name and the removal of the first; when
// that removal fails the move has failed, and the second name goes again.
TEST(TeamSpaceStore, MoveWithoutTheFlagFailsWhenTheOldNameCannotGo) {
  WithoutRenameNoReplace without;
  TempHome home;
  spit(home.path() / "locked" / "f", "content");
  fs::create_directories(home.path() / "open");
  // Nobody may remove names from "locked"; anybody may add to "open", and
  // link the file (the kernel lets only who may write it link it).
  ASSERT_EQ(::chmod((home.path() / "locked" / "f").c_str(), 0666), 0);
  // Removing a name needs write permission on its folder, even for the owner, so 0555 lets the
  // child reach and link f but not unlink it. The mode goes back to 0755 once the child has ended.
  ASSERT_EQ(::chmod((home.path() / "locked").c_str(), 0555), 0);
  ASSERT_EQ(::chmod((home.path() / "open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0711), 0);  // where the child looks its names up
  const fs::path from = "locked/f";
  const fs::path to = "open/f";
  // Permissions do not hold root back: the move runs in a child process
  // without privileges, in the folder (so no folder above needs opening).
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit, which skips the exit handlers and buffers copied from the
    // test program. 200 and 201 mark a failed set-up and cannot be taken for EACCES, the value
    // wanted below.
    if (::chdir(home.path().c_str()) != 0) ::_exit(200);
    if (::geteuid() == 0) {
      const gid_t nobody = 65534;
      // Groups go before the user: after setuid the process may no longer change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(201);
    }
    ::_exit(rename_no_replace(from, to));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::chmod((home.path() / "locked").c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  // The child's exit status is the errno of the move; EACCES comes from the removal, as linking
  // into open is allowed.
  EXPECT_EQ(WEXITSTATUS(status), EACCES);
  EXPECT_EQ(slurp(home.path() / "locked" / "f"), "content");
  EXPECT_FALSE(exists_no_follow(home.path() / "open" / "f"));
}

}  // namespace
}  // namespace orvane::team_space
