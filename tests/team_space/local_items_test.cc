// Local skills and tools through the command table: create, read, list and
// edit with the modification-time guard, and manifests kept with sorted keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launch/scripted_server.h"
#include "support/fifo.h"
#include "team_space/texts.h"
#include "team_space_rig.h"

namespace orvane::testing {
namespace {

namespace texts = team_space::texts;

// Drives the local skill and tool commands by name through a TeamSpaceRig and checks both the
// replies and the files they leave on disk. Two builders shape the put arguments; expected_mtime 0
// asks for a create, and the non-zero values used here ask for an edit of something already there.
// Each test starts its own rig, lays out files under rig.root() and then calls commands. A reply
// holds JSON on success and an error text otherwise, and the texts are compared exactly or by
// prefix.
Json put_skill(std::string id, std::string body, double mtime) {
  return {{"args", {{"id", std::move(id)}, {"body", std::move(body)}, {"expected_mtime", mtime}}}};
}
Json put_tool(std::string id, Json manifest, double mtime) {
  return {{"args", {{"id", std::move(id)}, {"manifest", std::move(manifest)}, {"expected_mtime", mtime}}}};
}

// Sets access and modification time alike, to the nanosecond. ASSERT_EQ returns from this helper
// alone, so on failure the calling test is marked failed but goes on.
void set_mtime(const fs::path& p, time_t sec, long nsec) {
  timespec t[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

TEST(TeamSpaceLocal, SkillCreateReadEditWithTheTimeGuard) {
  TeamSpaceRig rig;
  auto created = rig.command("team_space_put_local_skill", put_skill("notes", "# Notes\n", 0));
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ((*created)["body"], "# Notes\n");
  EXPECT_EQ((*created)["size"], 8);
  const fs::path file = rig.root() / "skills" / "notes" / "SKILL.md";
  EXPECT_EQ(slurp(file), "# Notes\n");
  EXPECT_EQ(names_in(file.parent_path()), std::vector<std::string>{"SKILL.md"});

  // A second create of the same id is refused; the content stays.
  auto again = rig.command("team_space_put_local_skill", put_skill("notes", "other", 0));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "技能已存在: notes (请改用编辑)");

  set_mtime(file, 1765657200, 500000000);
  auto got = rig.command("team_space_get_local_skill", {{"id", "notes"}});
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->dump(), R"({"id":"notes","body":"# Notes\n","mtime":1765657200.5,"size":8})");

  struct Case {
    double expected;
    std::string want;  // "ok" or the error
  };
  // 6 ms off in either direction is refused and 4 ms off is accepted, so the guard's tolerance
  // lies between the two. The refusals print both times: .5 plus .006 shows as .506.
  const Case cases[] = {
      {1765657200.5 + 0.006, "本机文件已被其他进程修改（mtime 不一致 actual=1765657200.5 expected=1765657200.506)"},
      {1765657200.5 - 0.006, "本机文件已被其他进程修改（mtime 不一致 actual=1765657200.5 expected=1765657200.494)"},
      {1765657200.5 + 0.004, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // An accepted put rewrites the file and gives it a new time, so each case first puts the known
    // one back.
    set_mtime(file, 1765657200, 500000000);
    auto r = rig.command("team_space_put_local_skill", put_skill("notes", "edited", c.expected));
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.want);
  }
  EXPECT_EQ(slurp(file), "edited");
  // A whole-second mtime is written without a fraction.
  set_mtime(file, 1765657200, 0);
  auto whole = rig.command("team_space_put_local_skill", put_skill("notes", "x", 17));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "本机文件已被其他进程修改（mtime 不一致 actual=1765657200 expected=17)");
}

TEST(TeamSpaceLocal, FolderWithoutSkillFileIsNeitherNewNorEditable) {
  TeamSpaceRig rig;
  fs::create_directories(rig.root() / "skills" / "empty");
  // Create looks at the folder, not at SKILL.md, so an empty folder already takes the id.
  EXPECT_EQ(rig.command("team_space_put_local_skill", put_skill("empty", "x", 0)).error(),
            "技能已存在: empty (请改用编辑)");
  // Edit and read need SKILL.md itself. The missing file is reported before the times are
  // compared, so 5 gives no mtime error.
  EXPECT_EQ(rig.command("team_space_put_local_skill", put_skill("empty", "x", 5)).error(), "技能不存在: empty");
  EXPECT_EQ(rig.command("team_space_get_local_skill", {{"id", "empty"}}).error(), "技能不存在: empty");
}

TEST(TeamSpaceLocal, ToolManifestsAreStoredPrettyWithSortedKeys) {
  TeamSpaceRig rig;
  Json manifest = Json::object();
  // Keys go in out of order at both levels, b before a and z before y, so the stored text is right
  // only if sorting reaches nested objects.
  manifest["b"] = 1;
  manifest["a"] = Json{{"z", Json::array()}, {"y", Json::object()}};
  auto put = rig.command("team_space_put_local_tool", put_tool("fmt", manifest, 0));
  ASSERT_TRUE(put) << put.error();
  // Two-space indent, empty containers kept on one line and no newline at the end. The size in the
  // reply is the byte count of this text, not of the compact dump.
  const std::string text = "{\n  \"a\": {\n    \"y\": {},\n    \"z\": []\n  },\n  \"b\": 1\n}";
  EXPECT_EQ(slurp(rig.root() / "tools" / "fmt.json"), text);
  EXPECT_EQ((*put)["manifest"].dump(), R"({"a":{"y":{},"z":[]},"b":1})");
  EXPECT_EQ((*put)["size"], text.size());
  EXPECT_EQ(rig.command("team_space_put_local_tool", put_tool("fmt", manifest, 0)).error(),
            "工具已存在: fmt (请改用编辑)");
  EXPECT_EQ(rig.command("team_space_put_local_tool", put_tool("nope", manifest, 3)).error(), "工具不存在: nope");
}

TEST(TeamSpaceLocal, ListingShowsWhatIsThereAndSkipsHiddenAndUnreadable) {
  TeamSpaceRig rig;
  const fs::path skills = rig.root() / "skills";
  const fs::path tools = rig.root() / "tools";
  spit(skills / "b" / "SKILL.md", "bee");
  spit(skills / "a" / "SKILL.md", "\xff\xfe not utf-8");
  spit(skills / "plain-file", "I am not a folder");
  spit(skills / ".hidden" / "SKILL.md", "hidden");
  // Both .json endings come off for the listed id, which is x; reading x then looks for x.json,
  // which is not there, and fails.
  spit(tools / "x.json.json", R"({"v":2,"k":1})");
  spit(tools / "broken.json", "not json");
  spit(tools / "readme.txt", "ignored");
  fs::create_directories(tools / "folder.json");
  // A skill whose folder links out of the team space lists empty: its content
  // must not travel into a snapshot.
  spit(rig.home().path() / "secret" / "SKILL.md", "private");
  fs::create_symlink(rig.home().path() / "secret", skills / "linked");

  auto listing = rig.command("team_space_list_local");
  ASSERT_TRUE(listing) << listing.error();
  std::vector<std::string> skill_ids;
  for (const auto& s : (*listing)["skills"]) skill_ids.push_back(s["id"]);
  EXPECT_EQ(skill_ids, (std::vector<std::string>{"a", "b", "linked", "plain-file"}));
  const Json& s = (*listing)["skills"];
  EXPECT_EQ(s[0]["body"], "");
  EXPECT_EQ(s[0]["size"], 0);
  EXPECT_GT(s[0]["mtime"].get<double>(), 0.0);
  EXPECT_EQ(s[1]["body"], "bee");
  EXPECT_EQ(s[2]["body"], "");
  // There is no SKILL.md below a plain file, so the time is 0.0 as well, unlike skill a, whose
  // file exists but is not valid UTF-8.
  EXPECT_EQ(s[3].dump(), R"({"id":"plain-file","body":"","mtime":0.0,"size":0})");

  const Json& t = (*listing)["tools"];
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0]["id"], "broken");
  EXPECT_EQ(t[0]["manifest"], Json::object());
  // For a broken manifest the size is still the file's 8 bytes, while the manifest falls back to
  // an empty object. Reading the same tool by id reports an error instead.
  EXPECT_EQ(t[0]["size"], 8);
  EXPECT_EQ(t[1]["id"], "x");
  EXPECT_EQ(t[1]["manifest"].dump(), R"({"k":1,"v":2})");

  EXPECT_TRUE(rig.command("team_space_get_local_tool", {{"id", "broken"}})
                  .error()
                  .starts_with(std::string(texts::kManifestNotJson)));
  EXPECT_EQ(rig.command("team_space_get_local_tool", {{"id", "x"}}).error(), "工具不存在: x");
}

// A FIFO (or any other non-regular file) named like a tool or a skill file is
// never opened: opening it would wait for a writer that never comes.
TEST(TeamSpaceLocal, FifosNamedLikeItemsAreSkippedWithoutWaiting) {
  TeamSpaceRig rig;
  const fs::path tools = rig.root() / "tools";
  const fs::path skills = rig.root() / "skills";
  spit(tools / "real.json", R"({"k":1})");
  spit(skills / "real" / "SKILL.md", "# Real\n");
  const std::vector<fs::path> fifos = {tools / "pipe.json", skills / "piped" / "SKILL.md"};
  for (const auto& f : fifos) ASSERT_TRUE(make_fifo(f)) << f;
  // Nothing listens there: the push fails at once once its snapshot is read.
  const uint16_t closed_port = free_loopback_port();

  struct Case {
    std::string command;
    Json args;
  };
  const Case kCases[] = {
      {"team_space_list_local", Json::object()},
      {"team_space_snapshot_local", Json::object()},
      {"team_space_get_local_tool", {{"id", "pipe"}}},
      {"team_space_get_local_skill", {{"id", "piped"}}},
      {"team_space_push_snapshot_to_remote",
       {{"baseUrl", "http://127.0.0.1:" + std::to_string(closed_port)}, {"desktopToken", "t"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    auto [reply, in_time] = run_beside_fifos([&] { return rig.command(c.command, c.args); }, fifos);
    EXPECT_TRUE(in_time) << "waited on a FIFO";
    if (c.command == "team_space_list_local") {
      ASSERT_TRUE(reply) << reply.error();
      // A tool is its file, so pipe drops out of the list; a skill is its folder, so piped stays
      // with an empty body.
      ASSERT_EQ((*reply)["tools"].size(), 1u);
      EXPECT_EQ((*reply)["tools"][0]["id"], "real");
      const Json& s = (*reply)["skills"];
      ASSERT_EQ(s.size(), 2u);
      EXPECT_EQ(s[0]["id"], "piped");
      EXPECT_EQ(s[0]["body"], "");
      EXPECT_EQ(s[1]["body"], "# Real\n");
    } else if (c.command == "team_space_snapshot_local") {
      ASSERT_TRUE(reply) << reply.error();
      std::vector<std::string> ids;
      for (const auto& item : (*reply)["items"]) ids.push_back(item["item_id"]);
      // Skills come before tools: piped and the first real are skills, the second real is the
      // tool, and pipe is missing.
      EXPECT_EQ(ids, (std::vector<std::string>{"piped", "real", "real"}));
    } else if (c.command == "team_space_get_local_tool") {
      EXPECT_EQ(reply.error(), "工具不存在: pipe");
    } else if (c.command == "team_space_get_local_skill") {
      EXPECT_EQ(reply.error(), "技能不存在: piped");
    } else {
      ASSERT_FALSE(reply);
      // An unreachable error rather than a file error shows that the snapshot was read past the
      // FIFOs and the push got as far as connecting.
      EXPECT_TRUE(reply.error().starts_with(texts::kUnreachable)) << reply.error();
    }
  }
  // Nothing was put in the FIFOs' place.
  for (const auto& f : fifos) {
    struct stat st {};
    ASSERT_EQ(::lstat(f.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << f;
  }
}

TEST(TeamSpaceLocal, HostileIdsAndLinkedFoldersNeverReachOutside) {
  TeamSpaceRig rig;
  const fs::path outside = rig.home().path() / "outside";
  fs::create_directories(outside);
  spit(outside / "SKILL.md", "theirs");
  fs::create_directories(rig.root() / "skills");
  // The id evil has valid characters, so it takes the path check to catch that its folder leads
  // out of the team space.
  fs::create_symlink(outside, rig.root() / "skills" / "evil");

  struct Case {
    std::string id;
    std::string want_prefix;
  };
  // The first two ids start with a dot or a slash and fail on their ends; a/../b has good ends and
  // fails on its inner characters.
  const Case cases[] = {
      {"../../../outside", texts::kIdEnds},
      {"/etc", texts::kIdEnds},
      {"a/../b", texts::kIdChars},
      {"evil", texts::kOutside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // 0.0 goes down the create path and 1.0 the edit path; neither may write through the link.
    for (double mtime : {0.0, 1.0}) {
      auto r = rig.command("team_space_put_local_skill", put_skill(c.id, "overwritten", mtime));
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
    }
    auto g = rig.command("team_space_get_local_skill", {{"id", c.id}});
    ASSERT_FALSE(g);
    EXPECT_TRUE(g.error().starts_with(c.want_prefix)) << g.error();
  }
  EXPECT_EQ(slurp(outside / "SKILL.md"), "theirs");
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"SKILL.md"});
}

}  // namespace
}  // namespace orvane::testing
