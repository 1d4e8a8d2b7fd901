// The team-space commands as the front end reaches them: their rows in the
// command table, the bridge's refusals of ill-typed arguments, and one run
// of orvane-dev-invoke (the program as a separate process) over the road of
// an item from creation through the trash and back.
#include <gtest/gtest.h>

#include "launch/dev_invoke_process.h"
#include "lib/command_table.h"
#include "team_space_rig.h"

namespace orvane::testing {
namespace {

// Synchronous all; the push, which waits on a service, runs beside the
// serial worker.
TEST(TeamSpaceCommands, AllFifteenAreSynchronous) {
  const CommandTable table = build_command_table();
  const char* names[] = {"team_space_list_local",         "team_space_list_trash",
                         "team_space_get_local_skill",    "team_space_get_local_tool",
                         "team_space_put_local_skill",    "team_space_put_local_tool",
                         "team_space_delete_local",       "team_space_restore_trash",
                         "team_space_install_local",      "team_space_install_team_bundle",
                         "team_space_uninstall_local",    "team_space_list_installed",
                         "team_space_snapshot_local",     "team_space_push_snapshot_to_remote",
                         "team_space_desktop_token"};
  // A missing name ends the test at once, because the kind is read through the pointer.
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const Command* c = table.find(name);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->kind, std::string_view(name) == "team_space_push_snapshot_to_remote" ? CommandKind::Parallel
                                                                                      : CommandKind::Sync);
  }
  // The loop above proves that each listed name exists; this count proves that the table has no
  // others. A new command with the team_space_ prefix therefore fails here until it is added to
  // the list.
  size_t count = 0;
  for (const auto& n : table.names()) count += n.starts_with("team_space_");
  EXPECT_EQ(count, std::size(names));
}

// The whole error text is compared. It names the top-level argument, not the nested field: a bad
// blob inside args is reported under `args`, with only the reason telling what was wrong.
TEST(TeamSpaceCommands, IllTypedArgumentsAreRefusedBeforeTheBody) {
  TeamSpaceRig rig;
  const Json install_ok = {{"team_id", 1}, {"kind", "skill"}, {"item_id", "a"}, {"version", "1"}, {"blob", "x"}};
  struct Case {
    std::string command;
    Json args;
    std::string want;
  };
  // Copies the valid arguments and replaces one field, so nothing but that field can cause the
  // refusal.
  auto with = [&](const char* key, Json v) {
    Json a = install_ok;
    a[key] = std::move(v);
    return Json{{"args", a}};
  };
  // Numbers are not coerced: the string "7" is no i64 and neither is 1.5. In the blob list 1
  // passes and 256 is refused, being one above the largest u8. An argument absent at the top level
  // is a missing "required key", one absent inside args a "missing field".
  const Case cases[] = {
      {"team_space_list_installed", {{"teamId", "7"}},
       "invalid args `teamId` for command `team_space_list_installed`: invalid type: string \"7\", expected i64"},
      {"team_space_list_installed", Json::object(),
       "invalid args `teamId` for command `team_space_list_installed`: command team_space_list_installed missing "
       "required key teamId"},
      {"team_space_install_local", with("blob", Json::array({1, 256})),
       "invalid args `args` for command `team_space_install_local`: invalid value: integer `256`, expected u8"},
      {"team_space_install_local", with("team_id", 1.5),
       "invalid args `args` for command `team_space_install_local`: invalid type: floating point `1.5`, expected i64"},
      {"team_space_put_local_skill", {{"args", "x"}},
       "invalid args `args` for command `team_space_put_local_skill`: invalid type: string \"x\", expected struct "
       "PutSkillArgs"},
      {"team_space_put_local_tool", {{"args", {{"id", "t"}, {"expected_mtime", 0}}}},
       "invalid args `args` for command `team_space_put_local_tool`: missing field `manifest`"},
      {"team_space_install_team_bundle", {{"args", {{"team_id", 1}}}},
       "invalid args `args` for command `team_space_install_team_bundle`: missing field `kind`"},
      // The bundle text is read in place, not copied; its checks stay.
      {"team_space_install_team_bundle",
       {{"args", {{"team_id", 1}, {"kind", "skill"}, {"item_id", "p"}, {"version", "1"}, {"bundle_b64", 5}}}},
       "invalid args `args` for command `team_space_install_team_bundle`: invalid type: integer `5`, expected a "
       "string"},
      {"team_space_install_team_bundle",
       {{"args", {{"team_id", 1}, {"kind", "skill"}, {"item_id", "p"}, {"version", "1"}}}},
       "invalid args `args` for command `team_space_install_team_bundle`: missing field `bundle_b64`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(rig.command(c.command, c.args).error(), c.want);
  }
  // Nothing ran: not even the team-space folders exist.
  EXPECT_FALSE(fs::exists(rig.root()));
  // An integer mtime and a null restore_as_id are fine.
  EXPECT_TRUE(rig.command("team_space_put_local_skill", {{"args", {{"id", "s"}, {"body", ""}, {"expected_mtime", 0}}}}));
  // The null passes the argument check, so the reply is about the trash entry, which does not
  // exist, and is not an "invalid args" text.
  EXPECT_EQ(rig.command("team_space_restore_trash",
                        {{"args", {{"kind", "skill"}, {"trash_id", "20261213T201530Z-s"}, {"restore_as_id", nullptr}}}})
                .error(),
            "回收站条目不存在");
}

TEST(TeamSpaceCommands, ThroughOrvaneDevInvoke) {
  // The home is made before the process, which works inside it; the last check of the test reads
  // the file from there.
  TempHome home;
  DevInvokeProcess p;
  ASSERT_TRUE(p.running());
  // Unwraps a successful answer. An object without "ok" is recorded as a failure and yields null,
  // so the test goes on to the later calls.
  auto ok = [](const Json& answer) {
    EXPECT_TRUE(answer.is_object() && answer.contains("ok")) << answer.dump();
    return answer.value("ok", Json());
  };
  // An expected_mtime of 0 goes with an item that does not exist yet; later writes pass the mtime
  // that the listing reported.
  ok(p.call("team_space_put_local_skill", {{"args", {{"id", "hello"}, {"body", "# Hello"}, {"expected_mtime", 0}}}}));
  const Json listing = ok(p.call("team_space_list_local", Json::object()));
  ASSERT_EQ(listing["skills"].size(), 1u);
  EXPECT_EQ(listing["skills"][0]["body"], "# Hello");
  const double mtime = listing["skills"][0]["mtime"];
  // One more than the listed mtime stands for a copy read at another time, and the write is
  // refused. The next write succeeds with the listed mtime, which also shows that the refused one
  // left the file untouched.
  const Json stale =
      p.call("team_space_put_local_skill", {{"args", {{"id", "hello"}, {"body", "x"}, {"expected_mtime", mtime + 1}}}});
  EXPECT_TRUE(stale.contains("error") && stale["error"].get<std::string>().starts_with("本机文件已被其他进程修改"))
      << stale.dump();
  ok(p.call("team_space_put_local_skill", {{"args", {{"id", "hello"}, {"body", "# Hi"}, {"expected_mtime", mtime}}}}));
  // Deleting returns the trash id. The same id appears in the trash listing and is what the
  // restore takes.
  const std::string trash_id = ok(p.call("team_space_delete_local", {{"kind", "skill"}, {"id", "hello"}}));
  EXPECT_EQ(ok(p.call("team_space_list_trash", Json::object()))[0]["trash_id"], trash_id);
  // Without restore_as_id the item comes back under its old id, which is the answer.
  EXPECT_EQ(ok(p.call("team_space_restore_trash", {{"args", {{"kind", "skill"}, {"trash_id", trash_id}}}})), "hello");
  // The snapshot is taken after the restore, so it shows that the second text, "# Hi", came
  // through the trash unchanged.
  const Json snap = ok(p.call("team_space_snapshot_local", Json::object()));
  ASSERT_EQ(snap["items"].size(), 1u);
  EXPECT_EQ(snap["items"][0]["content_b64"], b64("# Hi"));
  // The process has to end within 20 seconds before its exit code is read.
  EXPECT_TRUE(p.finish(std::chrono::seconds(20)));
  EXPECT_EQ(p.exit_code(), 0);
  // Read from disk once the process is gone, so the result does not rest on anything it held in
  // memory.
  EXPECT_EQ(slurp(home.app_data() / "team-space" / "skills" / "hello" / "SKILL.md"), "# Hi");
}

}  // namespace
}  // namespace orvane::testing
