// The SSH host list sync end to end against the fixture service (the python
// service of the deployment fixtures, run from the source tree on 127.0.0.1):
// the command, the background run after a connect, and the local-service road.
#include "sync/ssh_host_sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/desktop_token.h"
#include "sync/fixture_service.h"
#include "sync/sync_test_util.h"
#include "util/http_client.h"

namespace orvane::sync {
namespace {

using testing::FixtureService;
using testing::OpenPort;
using testing::ssh_profile;
using testing::SyncRig;
using namespace std::chrono_literals;

constexpr char kHostsPath[] = "/api/orvane/settings/ssh_hosts";

// The service's machine list as the service itself keeps it.
Json service_hosts(const FixtureService& service, const std::string& token) {
  // Reads the list with a request of the test's own, with the token in the header and in the query
  // as the sync sends it, so the checks do not rest on what the sync reports about itself.
  http::RequestOptions o;
  o.headers = {{"X-Orvane-Desktop-Token", token}};
  auto r = http::get(service.base_url() + kHostsPath + "?desktop_token=" + token, o);
  // A failed request gives a null value, whose size is 0, so the callers' size checks fail and do
  // not compare leftovers.
  if (!r || r->head.status != 200) return Json();
  return Json::parse(r->body);
}

// Waits (bounded) until the host has emitted `count` desktop-log lines.
std::vector<std::string> wait_for_events(const HeadlessHost& host, size_t count) {
  // 600 rounds of 50 ms make about 30 seconds at the most. When the time is up, the lines present
  // so far are returned, possibly fewer than asked for, so the caller has to check the count.
  for (int i = 0; i < 600 && testing::event_lines(host).size() < count; ++i) std::this_thread::sleep_for(50ms);
  return testing::event_lines(host);
}

// Compares whole lines; a line that merely contains the text does not count.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SshHostSync, CommandPostsTheProfilesAndReportsReachability) {
  SyncRig rig;
  // The command is given no token as an argument, so the service has to be started with the one
  // this program uses.
  auto token = ensure_desktop_token();
  ASSERT_TRUE(token);
  FixtureService service(*token);
  OpenPort open;
  // Nothing listens on this port, so the service's check of "closed box" is refused at once and
  // does not have to time out.
  const uint16_t closed = testing::free_loopback_port();

  auto reachable = ssh_profile("127.0.0.1", open.port(), "alice", "open box");
  reachable.config.password = "ssh-pass-7f3a";
  const auto unreachable = ssh_profile("127.0.0.1", closed, "alice", "closed box");
  // Four profiles go in and two are synced: the local one and the one with a blank host are left
  // out. The position of `reachable`, index 1, is used again for the second command.
  Json profiles = Json::array({testing::profile_json(testing::local_profile("admin", "web-pass-91c2")),
                               testing::profile_json(reachable), testing::profile_json(unreachable),
                               testing::profile_json(ssh_profile(" ", 22))});
  // Trailing slashes give the same request URLs.
  Reply first = rig.command("sync_orvane_ssh_profiles", {{"baseUrl", service.base_url() + "///"}, {"profiles", profiles}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->dump(), R"({"synced":2,"reachable":1,"unreachable":1})");

  // The machines come back in the order in which they were created, which is the order of the
  // profiles.
  Json hosts = service_hosts(service, *token);
  ASSERT_EQ(hosts.size(), 2u) << hosts.dump();
  EXPECT_EQ(hosts[0]["name"], "open box");
  EXPECT_EQ(hosts[0]["port"], open.port());
  EXPECT_EQ(hosts[0]["auth_type"], "password");
  // The list is expected to say whether a password is held, which shows that the password arrived.
  EXPECT_EQ(hosts[0]["has_password"], true);
  EXPECT_EQ(hosts[1]["name"], "closed box");
  EXPECT_EQ(hosts[1]["auth_type"], "key");

  // Again, with the host written differently and a new name: the machines
  // are updated, not created a second time.
  reachable.config.host = " 127.0.0.1 ";
  // The name is not part of the match key, so a new one changes the machine without losing it.
  // With the blanks trimmed, host, user and port are still those of the first run.
  reachable.name = "renamed box";
  profiles[1] = testing::profile_json(reachable);
  Reply second = rig.command("sync_orvane_ssh_profiles", {{"baseUrl", service.base_url()}, {"profiles", profiles}});
  ASSERT_TRUE(second) << second.error();
  // "synced" counts updates as well as creates, so the second run reports the same numbers as the
  // first.
  EXPECT_EQ(second->dump(), R"({"synced":2,"reachable":1,"unreachable":1})");
  hosts = service_hosts(service, *token);
  ASSERT_EQ(hosts.size(), 2u) << hosts.dump();
  EXPECT_EQ(hosts[0]["name"], "renamed box");

  const std::string summary = "已同步 2 个 SSH 机器到 Orvane，检测成功 1 个，失败 1 个";
  // Each run emits its own summary, even when the text is the same as before.
  EXPECT_EQ(testing::event_lines(rig.host()), (std::vector<std::string>{summary, summary}));
  const auto log = rig.log();
  // The address is logged as it was given, with its slashes; they are trimmed later, when the
  // requests are built.
  EXPECT_TRUE(contains(log, "command sync_orvane_ssh_profiles base_url=" + service.base_url() + "///"));
  EXPECT_TRUE(contains(log, "SSH 机器 open box 检测成功"));
  EXPECT_TRUE(contains(log, "SSH 机器 renamed box 检测成功"));
  // The reason comes from the service's check answer and is logged as it stands. 111 is the number
  // Linux gives to a refused connection.
  EXPECT_TRUE(contains(log, "SSH 机器 closed box 检测失败: [Errno 111] Connection refused"));
  EXPECT_TRUE(contains(log, summary));
  // Taken after both commands, so the searches below cover the create and the update.
  const std::string text = rig.log_text();
  EXPECT_EQ(text.find(*token), std::string::npos);
  EXPECT_EQ(text.find("ssh-pass-7f3a"), std::string::npos);
  EXPECT_EQ(text.find("web-pass-91c2"), std::string::npos);
}

TEST(SshHostSync, ProfilesOfOneMachineCreateItOnceAndUpdateIt) {
  testing::TempHome home;
  FixtureService service("tok-" + std::string(40, 'a'));
  OpenPort open;
  // Both profiles have the key localhost, alice and the open port. The second must find the
  // machine that the first has just created, which was not yet in the list when the run began;
  // without that it would be created twice.
  const std::vector<DesktopSshProfile> profiles = {ssh_profile("LocalHost ", open.port(), "Alice", "first"),
                                                   ssh_profile("localhost", open.port(), "alice ", "second")};
  auto summary = push_ssh_profiles_to_service(service.base_url() + "/", "tok-" + std::string(40, 'a'), profiles);
  ASSERT_TRUE(summary) << summary.error().text();
  // The count is of profiles, not machines: two were synced into one machine, and it was checked
  // after each write.
  EXPECT_EQ(*summary, (SshProfileSyncSummary{2, 2, 0}));
  Json hosts = service_hosts(service, "tok-" + std::string(40, 'a'));
  ASSERT_EQ(hosts.size(), 1u) << hosts.dump();
  // The later profile wins, since its update is sent last.
  EXPECT_EQ(hosts[0]["name"], "second");
}

TEST(SshHostSync, RefusedTokenFallsBackToTheAccountLogin) {
  testing::TempHome home;
  // The service accepts a token that the run does not have, so the account is the only way in.
  FixtureService service("the-service-knows-another-token-0123456789", "admin", "web-pass-91c2");
  OpenPort open;
  const std::vector<DesktopSshProfile> profiles = {ssh_profile("127.0.0.1", open.port()),
                                                   testing::local_profile(" admin ", "web-pass-91c2")};
  auto summary = push_ssh_profiles_to_service(service.base_url(), "desktop-token-the-service-refuses-012345",
                                              profiles);
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, (SshProfileSyncSummary{1, 1, 0}));
  // Reads the list with the service's own token, independently of the login the run used.
  EXPECT_EQ(service_hosts(service, "the-service-knows-another-token-0123456789").size(), 1u);

  // A wrong web password: every attempt signs in and is refused.
  SyncLimits quick;
  quick.list_attempts = 2;
  quick.list_retry_wait = 10ms;
  const std::vector<DesktopSshProfile> wrong = {ssh_profile("127.0.0.1", open.port()),
                                                testing::local_profile("admin", "not-the-password-5e1")};
  auto failed = push_ssh_profiles_to_service(service.base_url(), "refused-desktop-token-0123456789abcdef", wrong,
                                             {}, quick);
  ASSERT_FALSE(failed);
  // The error is that of the login and not of the list request that led to it.
  EXPECT_EQ(failed.error().text(), "读取 Orvane SSH 机器失败: 登录 Orvane 失败: HTTP 401");
  const std::string log = testing::read_file(home.app_data() / "desktop.log");
  EXPECT_EQ(log.find("web-pass-91c2"), std::string::npos);
  EXPECT_EQ(log.find("not-the-password-5e1"), std::string::npos);
}

TEST(SshHostSync, BackgroundRunReportsOnlyWhatHappened) {
  SyncRig rig;
  auto token = ensure_desktop_token();
  ASSERT_TRUE(token);
  FixtureService service(*token);
  OpenPort open;
  ThreadRegistry& threads = rig.program().state().workers.threads;

  // Synchronised: the summary line, logged and emitted.
  launch_ssh_profile_sync_task(rig.host(), threads, service.base_url() + "/", {ssh_profile("127.0.0.1", open.port())});
  const std::string summary = "已同步 1 个 SSH 机器到 Orvane，检测成功 1 个，失败 0 个";
  // Waiting for this line before the next launch fixes the order, so that lines[1] below is sure
  // to belong to the failing run.
  EXPECT_EQ(wait_for_events(rig.host(), 1), std::vector<std::string>{summary});

  // Failed: "同步 SSH 机器失败：" and the run's error, the token redacted.
  SyncLimits quick;
  quick.list_attempts = 2;
  quick.list_retry_wait = 10ms;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/";
  launch_ssh_profile_sync_task(rig.host(), threads, nowhere, {ssh_profile("127.0.0.1", open.port())}, quick);
  const auto lines = wait_for_events(rig.host(), 2);
  ASSERT_EQ(lines.size(), 2u);
  // `nowhere` already ends in a slash, so the path is added without one. The text after the prefix
  // is the reason for the failed connection and is left open.
  const std::string want_prefix = "同步 SSH 机器失败：读取 Orvane SSH 机器失败: error sending request for url (" +
                                  nowhere + "api/orvane/settings/ssh_hosts?desktop_token=%3Credacted%3E): ";
  EXPECT_TRUE(lines[1].starts_with(want_prefix)) << lines[1];

  // Nothing to synchronise: no request, no line at all.
  launch_ssh_profile_sync_task(rig.host(), threads, nowhere, {testing::local_profile("admin", "pw")});
  // Silence cannot be waited for. After the shutdown no background run is left that could add a
  // line, so the count below is final.
  EXPECT_TRUE(rig.program().shutdown());
  EXPECT_EQ(testing::event_lines(rig.host()).size(), 2u);
  EXPECT_TRUE(contains(rig.log(), summary));
  EXPECT_EQ(rig.log_text().find(*token), std::string::npos);
}

TEST(SshHostSync, LocalServiceRoadReportsFailuresAndContinues) {
  SyncRig rig;
  SyncLimits quick;
  // One attempt is enough, as the port is closed and a retry would only add its wait.
  quick.list_attempts = 1;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port()) + "/";
  // This call does the work on the calling thread, so the line can be read right after it, without
  // wait_for_events.
  push_and_report_ssh_profiles(rig.host(), nowhere, "local-token-0123456789abcdef0123456789",
                               {ssh_profile("10.0.0.9", 22)}, {}, quick);
  const auto lines = testing::event_lines(rig.host());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("同步 SSH 机器失败：读取 Orvane SSH 机器失败: ")) << lines[0];
  EXPECT_EQ(lines[0].find("local-token-0123456789abcdef0123456789"), std::string::npos);
  // The same text goes to the window and to the log, and nothing is logged after it.
  EXPECT_EQ(rig.log().back(), lines[0]);

  // Only local profiles: nothing at all.
  push_and_report_ssh_profiles(rig.host(), nowhere, "t", {testing::local_profile("a", "b")});
  EXPECT_EQ(testing::event_lines(rig.host()).size(), 1u);
}

TEST(SshHostSync, CommandWithNothingToSyncAndBadArguments) {
  SyncRig rig;
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  const Json local_only = Json::array({testing::profile_json(testing::local_profile("a", "b"))});
  Reply none = rig.command("sync_orvane_ssh_profiles", {{"baseUrl", nowhere}, {"profiles", local_only}});
  ASSERT_TRUE(none) << none.error();  // no request was made: the address is closed
  EXPECT_EQ(none->dump(), R"({"synced":0,"reachable":0,"unreachable":0})");
  // The command was asked for by the user and says that there is nothing to do, whereas the
  // background run and the local-service road stay silent in the same situation.
  EXPECT_EQ(testing::event_lines(rig.host()), std::vector<std::string>{"没有可同步的 SSH 机器"});
  EXPECT_EQ(rig.log().back(), "没有可同步的 SSH 机器");

  struct Case {
    Json args;
    std::string error;
  };
  // Each error names the argument at fault. A profile without a config fails the whole list, a
  // missing argument has a text of its own, and a wrong type for baseUrl is refused even though
  // the empty profile list would leave nothing to do.
  const Case cases[] = {
      {{{"baseUrl", nowhere}, {"profiles", Json::array({{{"name", "x"}}})}},
       "invalid args `profiles` for command `sync_orvane_ssh_profiles`: missing field `config`"},
      {{{"baseUrl", nowhere}},
       "invalid args `profiles` for command `sync_orvane_ssh_profiles`: command sync_orvane_ssh_profiles missing "
       "required key profiles"},
      {{{"baseUrl", 5}, {"profiles", Json::array()}},
       "invalid args `baseUrl` for command `sync_orvane_ssh_profiles`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Reply r = rig.command("sync_orvane_ssh_profiles", c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
}  // namespace orvane::sync
