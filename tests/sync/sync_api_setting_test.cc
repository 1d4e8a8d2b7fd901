// Where the sync API lives (ORVANE_DEV_SYNC_SERVER and its defaults), and one
// whole run of the real orvane-dev-invoke binary against the test sync
// server, as a developer would drive it by hand.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "support/scoped_env.h"
#include "support/sync_server.h"
#include "support/temp_home.h"
#include "sync/sync_api_base.h"
#include "sync/sync_test_util.h"

namespace orvane::sync {
namespace {

using testing::ScopedEnv;

// An empty setting counts as unset. The host comes out in lower case, and a setting without a port
// gets 32775. The release server lends only its host: "Releases.Example.Test:4567" gives
// releases.example.test:32775. A setting with a path in it, or with port 0, is dropped whole: the
// release host is used and the log says so.
TEST(SyncApiSetting, FollowsTheSettingElseTheReleaseServersHost) {
  struct Case {
    const char* sync;     // nullptr: unset
    const char* release;  // nullptr: unset
    std::string base;
    bool logs_ignored;
  };
  const Case kCases[] = {
      {nullptr, nullptr, "http://release.orvane.dev:32775/sync", false},
      {"", nullptr, "http://release.orvane.dev:32775/sync", false},
      {nullptr, "Releases.Example.Test:4567", "http://releases.example.test:32775/sync", false},
      {"Sync.Example.Test", "releases.example.test:4567", "http://sync.example.test:32775/sync", false},
      {"127.0.0.1:8080", nullptr, "http://127.0.0.1:8080/sync", false},
      {"sync.example.test/evil:80", "releases.example.test", "http://releases.example.test:32775/sync", true},
      {"sync.example.test:0", nullptr, "http://release.orvane.dev:32775/sync", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sync ? c.sync : "(unset)");
    // A new HOME for each case keeps desktop.log to that case's lines; with a shared one, an
    // earlier warning would upset the check below.
    testing::TempHome home;
    ScopedEnv sync_env("ORVANE_DEV_SYNC_SERVER", c.sync);
    ScopedEnv release_env("ORVANE_DEV_RELEASE_SERVER", c.release);
    EXPECT_EQ(sync_api_base(), c.base);
    const std::string log = testing::read_file(home.app_data() / "desktop.log");
    EXPECT_EQ(log.find("ignoring ORVANE_DEV_SYNC_SERVER=") != std::string::npos, c.logs_ignored) << log;
  }
}

struct InvokeRun {
  int status;
  std::string out;
};

// The command goes through the shell, so callers quote args themselves, as the single quotes
// around the JSON do. stderr is dropped; out holds stdout alone.
InvokeRun invoke(const std::string& args) {
  FILE* p = ::popen((std::string(ORVANE_DEV_INVOKE) + " " + args + " 2>/dev/null").c_str(), "r");
  std::string out;
  char buf[4096];
  // Reads to end of file before pclose, so the child is not cut off while it still writes.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  // -1 lies outside the exit codes 0 to 255, so a child ended by a signal cannot pass for a normal
  // exit.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(SyncApiSetting, OrvaneDevInvokeReachesTheSyncServer) {
  testing::TempHome home;
  testing::TestSyncServer server;
  // Set in this process and inherited by the child that popen starts.
  ScopedEnv env("ORVANE_DEV_SYNC_SERVER", server.host_port());
  const auto alice = server.sign_in("alice");

  const InvokeRun created = invoke(R"(sync_api_request '{"method":"post","path":"/v1/teams","accessToken":")" +
                                   alice.access_token + R"(","body":{"name":"Ops"}}')");
  EXPECT_EQ(created.status, 0);
  // This form of parse does not throw; bad output becomes a non-object, and the next line then
  // prints it.
  const Json team = Json::parse(created.out, nullptr, false);
  ASSERT_TRUE(team.is_object()) << created.out;
  EXPECT_EQ(team["status"], 201);
  EXPECT_EQ(team["body"]["name"], "Ops");

  const InvokeRun refused = invoke(R"(sync_api_request '{"method":"GET","path":"v1/teams"}')");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "path must start with /\n");

  const std::string log = testing::read_file(home.app_data() / "desktop.log");
  EXPECT_NE(log.find(" sync_api_request method=POST url=" + server.base_url() + "/v1/teams authed=true\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" sync_api_request done status=201 url=" + server.base_url() + "/v1/teams\n"),
            std::string::npos)
      << log;
  // The log may say authed=true but must not hold the token itself.
  EXPECT_EQ(log.find(alice.access_token), std::string::npos);
}

}  // namespace
}  // namespace orvane::sync
