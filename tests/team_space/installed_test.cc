// Items installed from a team, one at a time and from tar bundles: the
// layout, the staging folder, the limits and member rules, and hostile
// names, members and linked folders that must never write outside.
#include <gtest/gtest.h>

#include "team_space/texts.h"
#include "team_space_rig.h"
#include "util/sha256.h"

namespace orvane::testing {
namespace {

namespace texts = team_space::texts;

// The blob is passed as Json because the command takes it either as a string or as a list of byte
// values.
Json install(int64_t team, std::string kind, std::string id, std::string version, Json blob) {
  return {{"args",
           {{"team_id", team}, {"kind", std::move(kind)}, {"item_id", std::move(id)}, {"version", std::move(version)},
            {"blob", std::move(blob)}}}};
}

// A null sha leaves expected_sha256 out, and the bundle is then installed without a digest to
// match. An empty string is sent as it is and counts as a digest that does not match, so the two
// must not be mixed up here.
Json bundle_args(const std::string& tar, Json sha = nullptr, std::string id = "pack", std::string version = "1.0") {
  Json args = {{"team_id", 7}, {"kind", "skill"}, {"item_id", std::move(id)}, {"version", std::move(version)},
               {"bundle_b64", b64(tar)}};
  if (!sha.is_null()) args["expected_sha256"] = std::move(sha);
  return {{"args", std::move(args)}};
}

// Only the team-space folders and the kind folder may remain after a failure.
void expect_no_item_or_staging(const TeamSpaceRig& rig, int64_t team, const std::string& kind) {
  // Finished items and staging folders are siblings in the kind folder, so an empty listing rules
  // out both.
  const fs::path kind_dir = rig.root() / "installed-from-team" / std::to_string(team) / kind;
  EXPECT_TRUE(names_in(kind_dir).empty()) << ::testing::PrintToString(names_in(kind_dir));
}

// An item lives at installed-from-team/<team>/<kind>/<id>@<version> under the root, and its blob
// becomes tool.json or SKILL.md depending on the kind.
TEST(TeamSpaceInstalled, InstallListUninstall) {
  TeamSpaceRig rig;
  auto path = rig.command("team_space_install_local", install(7, "tool", "fmt", "3", "{\"v\":1}"));
  ASSERT_TRUE(path) << path.error();
  const fs::path item = rig.root() / "installed-from-team" / "7" / "tool" / "fmt@3";
  EXPECT_EQ(*path, item.string());
  EXPECT_EQ(slurp(item / "tool.json"), "{\"v\":1}");
  // The staging folder would be listed here too if the install had left it behind.
  EXPECT_EQ(names_in(item.parent_path()), std::vector<std::string>{"fmt@3"});

  // Again, with other bytes: the same path, the first content.
  auto again = rig.command("team_space_install_local", install(7, "tool", "fmt", "3", Json::array({104, 105})));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, item.string());
  EXPECT_EQ(slurp(item / "tool.json"), "{\"v\":1}");

  // The byte-list form of blob, and a negative team.
  ASSERT_TRUE(rig.command("team_space_install_local", install(-3, "skill", "s", "1", Json::array({104, 105}))));
  // The bytes 104 and 105 are "hi" in ASCII.
  EXPECT_EQ(slurp(rig.root() / "installed-from-team" / "-3" / "skill" / "s@1" / "SKILL.md"), "hi");
  // A stray file in the kind folder, which the listing has to pass over.
  spit(rig.root() / "installed-from-team" / "-3" / "skill" / "notes.txt", "x");
  auto listed = rig.command("team_space_list_installed", {{"teamId", -3}});
  ASSERT_TRUE(listed);
  // Comparing the dumps checks the whole answer at once: a single row with these five fields, and
  // none for notes.txt.
  EXPECT_EQ(listed->dump(), Json::array({Json{{"team_id", -3}, {"kind", "skill"}, {"item_id", "s"}, {"version", "1"},
                                              {"path", (rig.root() / "installed-from-team/-3/skill/s@1").string()}}})
                                .dump());
  // A team without a folder gives an empty list, not an error.
  EXPECT_EQ(rig.command("team_space_list_installed", {{"teamId", 99}})->dump(), "[]");

  // Uninstall takes its keys at the top level in camel case, unlike install, which nests
  // snake-case keys under args.
  const Json un = {{"teamId", 7}, {"kind", "tool"}, {"itemId", "fmt"}, {"version", "3"}};
  EXPECT_EQ(rig.command("team_space_uninstall_local", un)->dump(), "null");
  EXPECT_FALSE(fs::exists(item));
  // Removing the last item leaves the kind folder in place.
  EXPECT_TRUE(fs::is_directory(item.parent_path()));
  // A second removal is an error, not a silent success.
  EXPECT_EQ(rig.command("team_space_uninstall_local", un).error(), texts::kNotInstalled);
}

// Install and uninstall must refuse the same names with the same texts, since both build a path
// from kind, id and version.
TEST(TeamSpaceInstalled, HostileNamesAreRefusedBeforeAnyPath) {
  TeamSpaceRig rig;
  struct Case {
    std::string kind, id, version, want_prefix;
  };
  // "../../x" also holds slashes but is refused for its ends, so that check comes before the one
  // on characters. "@" is barred from versions because it joins id and version in the folder name.
  // A version of ".." gives the single name "a@..", which does not climb.
  const Case cases[] = {
      {"Skill", "a", "1", texts::kBadKind},
      {"../skill", "a", "1", texts::kBadKind},
      {"skill", "../../x", "1", texts::kIdEnds},
      {"skill", "a/b", "1", texts::kIdChars},
      {"skill", "a", "../../../../x", texts::kVersionChar},
      {"skill", "a", "1/../../x", texts::kVersionChar},
      {"skill", "a", "1@2", texts::kVersionChar},
      {"skill", "a", "..", "ok"},  // dots alone are a legal version: one name, never a parent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + c.version);
    // Both commands run before either result is looked at, so the accepted case has already
    // removed its item again.
    auto r = rig.command("team_space_install_local", install(1, c.kind, c.id, c.version, "x"));
    auto u = rig.command("team_space_uninstall_local",
                         {{"teamId", 1}, {"kind", c.kind}, {"itemId", c.id}, {"version", c.version}});
    if (c.want_prefix == "ok") {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (rig.root() / "installed-from-team/1/skill/a@..").string());
      EXPECT_TRUE(u) << u.error();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
    ASSERT_FALSE(u);
    EXPECT_TRUE(u.error().starts_with(c.want_prefix)) << u.error();
  }
  // None of the cases may have made anything in the home beside .local.
  EXPECT_EQ(names_in(rig.home().path()), std::vector<std::string>{".local"});
}

// The folder of team 7 is a link that leads out of the root. Each command would reach the outside
// folder if it only joined names, so all three must look at where the path really leads.
TEST(TeamSpaceInstalled, LinkedTeamFolderCarriesNoWriteOrRemovalOutside) {
  TeamSpaceRig rig;
  const fs::path outside = rig.home().path() / "outside";
  // A real item behind the link gives the uninstall something to remove; its refusal is then due
  // to the link and not to a missing item.
  spit(outside / "tool" / "fmt@3" / "tool.json", "theirs");
  fs::create_directories(rig.root() / "installed-from-team");
  fs::create_symlink(outside, rig.root() / "installed-from-team" / "7");

  auto r = rig.command("team_space_install_local", install(7, "tool", "new", "1", "x"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(texts::kOutside)) << r.error();
  auto b = rig.command("team_space_install_team_bundle", bundle_args(TarWriter().file("SKILL.md", "x").finish()));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().starts_with(texts::kOutside)) << b.error();
  auto u = rig.command("team_space_uninstall_local", {{"teamId", 7}, {"kind", "tool"}, {"itemId", "fmt"}, {"version", "3"}});
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().starts_with(texts::kOutside)) << u.error();
  EXPECT_EQ(slurp(outside / "tool" / "fmt@3" / "tool.json"), "theirs");
  // Neither new@1 nor a staging folder may have appeared behind the link.
  EXPECT_EQ(names_in(outside / "tool"), std::vector<std::string>{"fmt@3"});
}

// The staging name is fixed by id and version, .tmp-install-<id>-<version>, so an install meets
// whatever an interrupted one left under that name.
TEST(TeamSpaceInstalled, StaleStagingIsClearedFirst) {
  TeamSpaceRig rig;
  const fs::path kind_dir = rig.root() / "installed-from-team" / "7" / "skill";
  spit(kind_dir / ".tmp-install-s-1" / "junk.txt", "left by a crash");
  // A folder stands where the file must be written, so the second install could not write SKILL.md
  // without clearing first.
  fs::create_directories(kind_dir / ".tmp-install-s-2" / "SKILL.md" / "x");
  ASSERT_TRUE(rig.command("team_space_install_local", install(7, "skill", "s", "1", "body")));
  ASSERT_TRUE(rig.command("team_space_install_local", install(7, "skill", "s", "2", "body")));
  // Without the clearing, junk.txt would have become part of the installed item.
  EXPECT_EQ(names_in(kind_dir / "s@1"), std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(slurp(kind_dir / "s@2" / "SKILL.md"), "body");
  EXPECT_EQ(names_in(kind_dir), (std::vector<std::string>{"s@1", "s@2"}));
}

TEST(TeamSpaceBundle, InstallsRegularFilesAndCreatesTheirFolders) {
  TeamSpaceRig rig;
  // The old type flag NUL is a regular file too; a long path comes through a
  // pax header before the member's own.
  const std::string long_path = "docs/" + std::string(120, 'l') + ".md";
  // No member declares docs/deep or docs/deep/er, so the installer has to make them for guide.md.
  // The long path is 5 + 120 + 3 = 128 bytes, more than the 100-byte name field of a tar header
  // but below the limit of 200 for members.
  const std::string tar = TarWriter()
                              .dir("docs/")
                              .file("SKILL.md", "# pack\n")
                              .file("docs/deep/er/guide.md", "guide")
                              .add({"old.md", '\0', "old", "", std::nullopt})
                              .file(long_path, "long")
                              .finish();
  // The digest covers the tar bytes, not their base64 text.
  auto r = rig.command("team_space_install_team_bundle", bundle_args(tar, sha256_hex(tar)));
  ASSERT_TRUE(r) << r.error();
  const fs::path item = rig.root() / "installed-from-team" / "7" / "skill" / "pack@1.0";
  EXPECT_EQ(*r, item.string());
  EXPECT_EQ(slurp(item / "SKILL.md"), "# pack\n");
  EXPECT_EQ(slurp(item / "docs" / "deep" / "er" / "guide.md"), "guide");
  EXPECT_EQ(slurp(item / "old.md"), "old");
  EXPECT_EQ(slurp(item / long_path), "long");
  EXPECT_EQ(names_in(item.parent_path()), std::vector<std::string>{"pack@1.0"});

  // Installed already: the old content stays, whatever the new bundle holds.
  auto again = rig.command("team_space_install_team_bundle", bundle_args(TarWriter().file("SKILL.md", "new").finish()));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(slurp(item / "SKILL.md"), "# pack\n");

  // Only folders: an empty item folder.
  ASSERT_TRUE(rig.command("team_space_install_team_bundle",
                          bundle_args(TarWriter().dir("a/").dir("a/b/").finish(), nullptr, "empty")));
  // Folder members create nothing by themselves; a/ and a/b/ do not appear.
  EXPECT_TRUE(names_in(item.parent_path() / "empty@1.0").empty());
}

// Each refusal must come with its own text and leave the kind folder empty, even when a good
// SKILL.md stands ahead of the bad member in the archive.
TEST(TeamSpaceBundle, RefusedBundlesAndMembersLeaveNoItemAndNoStaging) {
  TeamSpaceRig rig;
  const std::string good = TarWriter().file("SKILL.md", "x").finish();
  // "/f.md" adds 5 bytes, so the two paths are 200 and 201 bytes long, on either side of the
  // limit.
  const std::string path200 = std::string(195, 'p') + "/f.md";
  const std::string path201 = std::string(196, 'p') + "/f.md";
  struct Case {
    std::string name;
    Json args;
    std::string want;  // prefix of the error
  };
  // The size cases cut the archive off after a header, so they are judged by the declared size:
  // 4194305 is one byte over 4 MiB, while 1000 and 4194304 each fit and only their sum is too
  // large. The cut-off case declares 100000 bytes but brings 3, and fails in reading. The last
  // case has an empty prefix, which matches every text, so only the failure itself is checked.
  std::vector<Case> cases = {
      {"capital kind", [&] { Json a = bundle_args(good); a["args"]["kind"] = "Skill"; return a; }(), texts::kBadKind},
      {"line break in base64",
       [&] { Json a = bundle_args(good); a["args"]["bundle_b64"] = "QUJD\nREVG"; return a; }(), texts::kBundleDecode},
      {"spare bits in base64",
       [&] { Json a = bundle_args(good); a["args"]["bundle_b64"] = "QUJDRB=="; return a; }(), texts::kBundleDecode},
      {"upper-case digest", bundle_args(good, [&] {
         // The right digest with its letters in upper case must fail: the comparison is by exact
         // text.
         std::string h = sha256_hex(good);
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return h;
       }()),
       "bundle sha 校验失败 (expected "},
      {"empty digest", bundle_args(good, ""), "bundle sha 校验失败 (expected , got "},
      {"absolute member", bundle_args(TarWriter().file("SKILL.md", "x").file("/etc/evil", "x").finish()),
       "成员含非法路径: /etc/evil"},
      {"backslash member", bundle_args(TarWriter().file("a\\b", "x").finish()), "成员含非法路径: a\\b"},
      {"dotdot member", bundle_args(TarWriter().file("a/../../../../evil", "x").finish()),
       "成员含 ..: a/../../../../evil"},
      {"symlink member", bundle_args(TarWriter().file("SKILL.md", "x").add(TarWriter::special("link", '2', "/etc/passwd")).finish()),
       "不允许符号链接 / 硬链接: link"},
      {"hard link member", bundle_args(TarWriter().file("SKILL.md", "x").add(TarWriter::special("hard", '1', "SKILL.md")).finish()),
       "不允许符号链接 / 硬链接: hard"},
      {"char device", bundle_args(TarWriter().add(TarWriter::special("tty", '3')).finish()), "不允许设备 / FIFO: tty"},
      {"block device", bundle_args(TarWriter().add(TarWriter::special("sda", '4')).finish()), "不允许设备 / FIFO: sda"},
      {"fifo", bundle_args(TarWriter().add(TarWriter::special("pipe", '6')).finish()), "不允许设备 / FIFO: pipe"},
      // The archive library reads both as regular files; their headers say otherwise.
      {"contiguous file", bundle_args(TarWriter().file("SKILL.md", "x").add({"cont", '7', "data", "", std::nullopt}).finish()),
       "未知成员类型: cont"},
      {"unknown type", bundle_args(TarWriter().add({"odd", 'Q', "data", "", std::nullopt}).finish()), "未知成员类型: odd"},
      {"contiguous file behind a pax path",
       bundle_args(TarWriter().add({std::string(150, 'c'), '7', "data", "", std::nullopt}).finish()),
       "未知成员类型: " + std::string(150, 'c')},
      {"path of 201 bytes", bundle_args(TarWriter().file(path201, "x").finish()), texts::kMemberPathTooLong + path201},
      {"member over 4 MiB declared",
       bundle_args(TarWriter().add(TarWriter::special("big", '0', "", 4194305)).cut()), "成员过大: big"},
      {"sizes adding up over 4 MiB",
       bundle_args(TarWriter().add({"a", '0', std::string(1000, 'a'), "", std::nullopt})
                       .add(TarWriter::special("b", '0', "", 4194304))
                       .cut()),
       texts::kBundleTotalTooLarge},
      {"cut-off data", bundle_args(TarWriter().add({"cut", '0', "abc", "", 100000}).cut()), "read cut: "},
      {"not a tar", bundle_args(std::string(2048, 'z')), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rig.command("team_space_install_team_bundle", c.args);
    // The error may be read only from a failed result, so an unexpected install ends the test
    // here.
    ASSERT_FALSE(r) << "installed";
    EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
    expect_no_item_or_staging(rig, 7, "skill");
  }
  EXPECT_EQ(names_in(rig.home().path()), std::vector<std::string>{".local"});

  auto ok = rig.command("team_space_install_team_bundle", bundle_args(TarWriter().file(path200, "x").finish()));
  EXPECT_TRUE(ok) << ok.error();
}

TEST(TeamSpaceBundle, SizeAndMemberLimitsAtTheirEdges) {
  TeamSpaceRig rig;
  // 1024 files install; 1025 members of any type fail at the 1025th.
  TarWriter many;
  for (int i = 0; i < 1024; ++i) many.file("f" + std::to_string(i), "x");
  auto r = rig.command("team_space_install_team_bundle", bundle_args(many.finish(), nullptr, "many"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(names_in(*r).size(), 1024u);
  // One folder is added to the 1024 files. It counts as a member although folders create nothing.
  many.dir("d/");
  auto over = rig.command("team_space_install_team_bundle", bundle_args(many.finish(), nullptr, "many", "2"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "bundle 文件数超过 1024");
  EXPECT_FALSE(fs::exists(rig.root() / "installed-from-team/7/skill/.tmp-install-many-2"));

  // A bundle of exactly 4 MiB passes the size check (and then fails as a
  // tar); one byte more fails it, also when the text is too long to decode.
  const std::string exact(4194304, 'z');
  // Only the size text is ruled out, as the bytes are no tar and must fail in some other way.
  auto at_limit = rig.command("team_space_install_team_bundle", bundle_args(exact, nullptr, "big"));
  ASSERT_FALSE(at_limit);
  EXPECT_NE(at_limit.error(), "bundle 超过 4194304 字节");
  auto above = rig.command("team_space_install_team_bundle", bundle_args(exact + "x", nullptr, "big"));
  ASSERT_FALSE(above);
  EXPECT_EQ(above.error(), "bundle 超过 4194304 字节");
  // "!" is not a base64 character, yet the answer is about size, so the length of the text is
  // judged before it is decoded. 8 MiB of base64 stands for about 6 MiB of data, well over the
  // limit.
  Json long_text = bundle_args("", nullptr, "big");
  long_text["args"]["bundle_b64"] = std::string(8 * 1024 * 1024, '!');
  EXPECT_EQ(rig.command("team_space_install_team_bundle", long_text).error(), "bundle 超过 4194304 字节");
}

TEST(TeamSpaceBundle, StaleStagingFromACrashIsClearedFirst) {
  TeamSpaceRig rig;
  const fs::path staging = rig.root() / "installed-from-team/7/skill/.tmp-install-pack-1.0";
  spit(staging / "planted.sh", "left behind");
  // A link left in the staging folder under the name of a folder in the bundle. If it survived,
  // writing escape/x would put x into the home.
  fs::create_symlink(rig.home().path(), staging / "escape");
  ASSERT_TRUE(rig.command("team_space_install_team_bundle",
                          bundle_args(TarWriter().file("escape/x", "y").file("SKILL.md", "z").finish())));
  const fs::path item = rig.root() / "installed-from-team/7/skill/pack@1.0";
  // planted.sh is gone, and escape comes from the bundle alone.
  EXPECT_EQ(names_in(item), (std::vector<std::string>{"SKILL.md", "escape"}));
  EXPECT_TRUE(fs::is_directory(item / "escape"));
  // This is the decisive check, because is_directory follows links and would accept a link to the
  // home as well.
  EXPECT_FALSE(fs::exists(rig.home().path() / "x"));
}

}  // namespace
}  // namespace orvane::testing
