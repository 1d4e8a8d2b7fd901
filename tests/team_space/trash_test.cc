// Deleting into the trash, listing it and restoring from it, with trash ids
// that try to leave the trash folder and moves that must not replace.
#include <gtest/gtest.h>

#include <regex>

#include "team_space/texts.h"
#include "team_space_rig.h"

namespace orvane::testing {
namespace {

namespace texts = team_space::texts;

// A null `as` leaves restore_as_id out of the request altogether, so the entry goes back under its
// original id. An empty string is not null and is still sent, which the round trip relies on to
// get the length error.
Json restore(std::string kind, std::string trash_id, Json as = nullptr) {
  Json args = {{"kind", std::move(kind)}, {"trash_id", std::move(trash_id)}};
  if (!as.is_null()) args["restore_as_id"] = std::move(as);
  // Restore and install requests carry their arguments under "args", while the delete requests in
  // these tests pass kind and id at the top level.
  return {{"args", std::move(args)}};
}

TEST(TeamSpaceTrash, DeleteListRestoreRoundTrip) {
  TeamSpaceRig rig;
  spit(rig.root() / "tools" / "my-tool.json", R"({"a":1})");
  spit(rig.root() / "skills" / "notes" / "SKILL.md", "body");

  auto tool_trash = rig.command("team_space_delete_local", {{"kind", "tool"}, {"id", "my-tool"}});
  ASSERT_TRUE(tool_trash) << tool_trash.error();
  const std::string tool_id = tool_trash->get<std::string>();
  // A trash id is a 16-character stamp such as 20261213T201530Z, a dash and the original id. The
  // deleted_at check further down cuts the stamp back out with substr(0, 16).
  EXPECT_TRUE(std::regex_match(tool_id, std::regex(R"(\d{8}T\d{6}Z-my-tool)"))) << tool_id;
  EXPECT_FALSE(fs::exists(rig.root() / "tools" / "my-tool.json"));
  // On disk a tool entry is the returned id plus ".json". A skill entry is a folder named by the
  // id alone, so only tools need the suffix when they are restored.
  EXPECT_EQ(slurp(rig.root() / "trash" / "tools" / (tool_id + ".json")), R"({"a":1})");
  EXPECT_NE(rig.log_text().find("team_space_delete_local kind=tool id=my-tool trash=" + tool_id), std::string::npos);

  auto skill_trash = rig.command("team_space_delete_local", {{"kind", "skill"}, {"id", "notes"}});
  ASSERT_TRUE(skill_trash) << skill_trash.error();
  EXPECT_EQ(slurp(rig.root() / "trash" / "skills" / skill_trash->get<std::string>() / "SKILL.md"), "body");

  // Entries by hand: an older one, and one the listing cannot split.
  spit(rig.root() / "trash" / "tools" / "20200101T000000Z-old.json", "{}");
  spit(rig.root() / "trash" / "tools" / "nodash.json", "{}");
  auto listed = rig.command("team_space_list_trash");
  ASSERT_TRUE(listed) << listed.error();
  // Four entries lie in the trash by now. nodash.json has no dash between stamp and id and is left
  // out, without making the whole listing fail.
  ASSERT_EQ(listed->size(), 3u);
  // The skill is expected first even when both deletes fall within the same second and their
  // stamps are equal. The entry stamped 2020 comes last.
  EXPECT_EQ((*listed)[0]["kind"], "skill");
  // The listed trash_id is the name on disk, ".json" included, so it can be handed to a restore
  // unchanged. original_id has both the stamp and the suffix removed.
  EXPECT_EQ((*listed)[1].dump(),
            Json({{"trash_id", tool_id + ".json"}, {"kind", "tool"}, {"original_id", "my-tool"},
                  {"deleted_at", tool_id.substr(0, 16)}})
                .dump());
  EXPECT_EQ((*listed)[2]["original_id"], "old");

  // The returned id lacks ".json": the tool entry is not found by it.
  EXPECT_EQ(rig.command("team_space_restore_trash", restore("tool", tool_id)).error(), texts::kTrashEntryMissing);
  // The listed form of the id finds the entry. The reply is the id the item now has, without
  // ".json".
  auto back = rig.command("team_space_restore_trash", restore("tool", tool_id + ".json"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, "my-tool");
  EXPECT_EQ(slurp(rig.root() / "tools" / "my-tool.json"), R"({"a":1})");

  // Onto an existing id: refused, nothing moves; under a new id it works.
  spit(rig.root() / "skills" / "notes" / "SKILL.md", "new notes");
  const std::string skill_id = skill_trash->get<std::string>();
  // The skill folder was written again after its delete, so "notes" is taken. The entry must
  // survive this refusal, because the restore under notes-2 below uses it again.
  EXPECT_EQ(rig.command("team_space_restore_trash", restore("skill", skill_id)).error(),
            "已存在同名条目 notes（用 restore_as_id 指定新 id）");
  // An empty restore_as_id counts as a given id of bad length. It does not fall back to the
  // original id, which would give the error about the existing entry instead.
  EXPECT_EQ(rig.command("team_space_restore_trash", restore("skill", skill_id, "")).error(), texts::kIdLength);
  auto renamed = rig.command("team_space_restore_trash", restore("skill", skill_id, "notes-2"));
  ASSERT_TRUE(renamed) << renamed.error();
  // The old text under the new id and the new text under the old one show that neither skill was
  // written over the other.
  EXPECT_EQ(slurp(rig.root() / "skills" / "notes-2" / "SKILL.md"), "body");
  EXPECT_EQ(slurp(rig.root() / "skills" / "notes" / "SKILL.md"), "new notes");
}

// Deletes and restores move whole skill folders, installs their staging
// folder: none of that may fail where the file system has no
// RENAME_NOREPLACE, and none of it may replace anything there either.
TEST(TeamSpaceTrash, MovesWorkWhereTheFileSystemLacksTheNoReplaceFlag) {
  // Declared before the rig, so it is destroyed after it and the fallback stays in force for the
  // program's whole life.
  WithoutRenameNoReplace without;
  TeamSpaceRig rig;
  spit(rig.root() / "skills" / "notes" / "SKILL.md", "body");
  spit(rig.root() / "tools" / "fmt.json", "{}");

  auto skill_trash = rig.command("team_space_delete_local", {{"kind", "skill"}, {"id", "notes"}});
  ASSERT_TRUE(skill_trash) << skill_trash.error();
  const std::string skill_id = skill_trash->get<std::string>();
  EXPECT_EQ(slurp(rig.root() / "trash" / "skills" / skill_id / "SKILL.md"), "body");
  EXPECT_FALSE(fs::exists(rig.root() / "skills" / "notes"));
  auto tool_trash = rig.command("team_space_delete_local", {{"kind", "tool"}, {"id", "fmt"}});
  ASSERT_TRUE(tool_trash) << tool_trash.error();

  auto back = rig.command("team_space_restore_trash", restore("skill", skill_id, "notes-2"));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(slurp(rig.root() / "skills" / "notes-2" / "SKILL.md"), "body");
  // The delete returned the bare id, so the suffix is added here to name the file in the trash.
  auto tool_back = rig.command("team_space_restore_trash", restore("tool", tool_trash->get<std::string>() + ".json"));
  ASSERT_TRUE(tool_back) << tool_back.error();
  EXPECT_EQ(slurp(rig.root() / "tools" / "fmt.json"), "{}");

  const Json install = {{"args",
                         {{"team_id", 7}, {"kind", "tool"}, {"item_id", "fmt"}, {"version", "3"}, {"blob", "{}"}}}};
  auto installed = rig.command("team_space_install_local", install);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(slurp(rig.root() / "installed-from-team" / "7" / "tool" / "fmt@3" / "tool.json"), "{}");
  // An install lands in a folder named item_id@version, here fmt@3 below team 7 and kind tool. It
  // must be the only name there, so a staging folder left beside it would fail the test.
  EXPECT_EQ(names_in(rig.root() / "installed-from-team" / "7" / "tool"), std::vector<std::string>{"fmt@3"});
}

// Only a skill called "s" exists. Asking for a tool of that id must fail, so the lookup goes by
// kind as well as id, and "Skill" with a capital is no kind at all.
TEST(TeamSpaceTrash, DeleteOfAMissingItemOrWrongKind) {
  TeamSpaceRig rig;
  spit(rig.root() / "skills" / "s" / "SKILL.md", "x");
  EXPECT_EQ(rig.command("team_space_delete_local", {{"kind", "tool"}, {"id", "s"}}).error(), "工具不存在: s");
  EXPECT_EQ(rig.command("team_space_delete_local", {{"kind", "skill"}, {"id", "nope"}}).error(), "技能不存在: nope");
  EXPECT_EQ(rig.command("team_space_delete_local", {{"kind", "Skill"}, {"id", "s"}}).error(), texts::kBadKind);
}

TEST(TeamSpaceTrash, TwoDeletesWithinOneSecondKeepBothEntries) {
  TeamSpaceRig rig;
  // The second delete of the same id lands on the first's trash id unless a
  // second boundary passes in between; pre-place entries for the next few
  // seconds so that the clash happens for sure.
  spit(rig.root() / "tools" / "t.json", "second");
  std::vector<std::string> planted;
  const auto now = std::chrono::system_clock::now();
  // Offsets 0 to 4 cover the current second and the next four. Starting at 10:00:00, the planted
  // stamps end in 100000Z to 100004Z, and the delete has to run before 10:00:05 to meet one of
  // them.
  for (int s = 0; s < 5; ++s) {
    const auto when = std::chrono::system_clock::to_time_t(now + std::chrono::seconds(s));
    char buf[32];
    // The stamp has to match the one the delete makes, character for character and in UTC, or the
    // names would not clash.
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", std::gmtime(&when));
    const fs::path p = rig.root() / "trash" / "tools" / (std::string(buf) + "-t.json");
    spit(p, "first");
    planted.push_back(p);
  }
  auto r = rig.command("team_space_delete_local", {{"kind", "tool"}, {"id", "t"}});
  // A clash makes the delete fail. The different contents, "first" and "second", then show that no
  // planted entry was overwritten and that the tool stayed where it was.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(texts::kTrashMoveFailed)) << r.error();
  for (const auto& p : planted) EXPECT_EQ(slurp(p), "first");
  EXPECT_EQ(slurp(rig.root() / "tools" / "t.json"), "second");
}

TEST(TeamSpaceTrash, RestoreTakesItsSourceOnlyFromTheTrashOfItsKind) {
  TeamSpaceRig rig;
  const fs::path outside = rig.home().path() / "outside";
  // The folder holds a SKILL.md, so a restore that did follow the link would find a skill to move.
  spit(outside / "SKILL.md", "not from the trash");
  spit(rig.root() / "tools" / "keep.json", "{}");
  // create_symlink does not make parent folders, and nothing has been deleted yet that would have
  // created this one.
  fs::create_directories(rig.root() / "trash" / "skills");
  // An entry that is a link out of the trash.
  fs::create_symlink(outside, rig.root() / "trash" / "skills" / "20261213T201530Z-linked");

  struct Case {
    std::string kind;
    std::string trash_id;
    std::string want_prefix;
  };
  // The first six ids are refused for their form: a slash or backslash, or no dash. The third
  // would otherwise resolve from trash/tools to the live tools/keep.json. The last two are well
  // formed and fail later, one because the link's target lies outside the trash, the other because
  // there is no such entry.
  const Case cases[] = {
      {"skill", "../../../outside", texts::kTrashIdForm},
      {"skill", "20261213T201530Z-../../../../outside", texts::kTrashIdForm},
      {"tool", "20261213T201530Z-x/../../../tools/keep.json", texts::kTrashIdForm},
      {"skill", "/tmp/x-y", texts::kTrashIdForm},
      {"skill", "nodash", texts::kTrashIdForm},
      {"tool", "20261213T201530Z-a\\b.json", texts::kTrashIdForm},
      {"skill", "20261213T201530Z-linked", texts::kOutside},
      {"skill", "20261213T201530Z-absent", texts::kTrashEntryMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trash_id);
    auto r = rig.command("team_space_restore_trash", restore(c.kind, c.trash_id));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
  }
  EXPECT_FALSE(fs::exists(rig.root() / "skills" / "linked"));
  EXPECT_FALSE(fs::exists(rig.root() / "skills" / "outside"));
  // A restore moves its source, so a file missing here would show that something was taken even
  // though the command reported an error.
  EXPECT_TRUE(fs::exists(outside / "SKILL.md"));
  EXPECT_TRUE(fs::exists(rig.root() / "tools" / "keep.json"));
}

}  // namespace
}  // namespace orvane::testing
