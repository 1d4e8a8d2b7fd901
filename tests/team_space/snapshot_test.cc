// The snapshot of the whole team space and its push: to the fixture service
// (tests/fixtures/service_package, run on 127.0.0.1) with its desktop-token
// check, and to a scripted server for the answers a good service never gives
// (redirects, long refusals, an echoed token).
#include <gtest/gtest.h>

#include "support/dispatch_call.h"
#include "support/loopback_http_server.h"
#include "support/open_port.h"
#include "sync/fixture_service.h"
#include "team_space/records.h"
#include "team_space/texts.h"
#include "team_space_rig.h"
#include "util/http_client.h"
#include "util/sha256.h"

namespace orvane::testing {
namespace {

namespace texts = team_space::texts;

const std::string kToken = "team-space-test-token-0123456789abcdefghijk";
constexpr char kEmptySha[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

Json push_args(std::string base, std::string token) { return {{"baseUrl", std::move(base)}, {"desktopToken", std::move(token)}}; }

// What the fixture service received last (null before the first push).
Json received(const FixtureService& service) {
  http::RequestOptions o;
  o.timeout = std::chrono::seconds(10);
  o.headers = {{"X-Orvane-Desktop-Token", kToken}};
  auto r = http::get(service.base_url() + "/api/orvane/team-space/sync", o);
  if (!r || r->head.status != 200) return Json(Json::value_t::discarded);
  return Json::parse(r->body);
}

void fill(TeamSpaceRig& rig) {
  spit(rig.root() / "skills" / "b-skill" / "SKILL.md", "# B\n");
  fs::create_directories(rig.root() / "skills" / "a-empty");
  spit(rig.root() / "tools" / "fmt.json", R"({"z":1,"a":{"y":2,"b":3}})");
  spit(rig.root() / "tools" / "bad.json", "not json");
  const fs::path installed = rig.root() / "installed-from-team";
  fs::create_directories(installed / "12" / "skill" / "x@1");
  fs::create_directories(installed / "-3" / "tool" / "t@2");
  fs::create_directories(installed / "abc" / "skill" / "y@1");
  fs::create_directories(installed / "007" / "skill" / "z@1");
  fs::create_directories(installed / "+12" / "tool" / "dup@1");
}

TEST(TeamSpaceSnapshot, HoldsEveryItemAndInstalledTeamInOrder) {
  TeamSpaceRig rig;
  auto empty = rig.command("team_space_snapshot_local");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"items":[],"installed":[]})");

  fill(rig);
  auto snap = rig.command("team_space_snapshot_local");
  ASSERT_TRUE(snap) << snap.error();
  const Json& items = (*snap)["items"];
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].dump(), Json({{"kind", "skill"}, {"item_id", "a-empty"}, {"content_b64", ""},
                                   {"sha256", kEmptySha}, {"manifest", Json::object()}})
                                 .dump());
  EXPECT_EQ(items[1]["content_b64"], "IyBCCg==");
  EXPECT_EQ(items[1]["sha256"], sha256_hex("# B\n"));
  EXPECT_EQ(items[2]["item_id"], "bad");
  EXPECT_EQ(items[2]["content_b64"], "e30=");  // "{}"
  const std::string fmt_text = "{\n  \"a\": {\n    \"b\": 3,\n    \"y\": 2\n  },\n  \"z\": 1\n}";
  EXPECT_EQ(items[3]["content_b64"], b64(fmt_text));
  EXPECT_EQ(items[3]["sha256"], sha256_hex(fmt_text));
  EXPECT_EQ(items[3]["manifest"].dump(), R"({"a":{"b":3,"y":2},"z":1})");

  // Teams -3, then 12 (named "12" and "+12": one team, listed from "12");
  // "abc" is no team; "007" reads as 7, whose folder "7" does not exist.
  const Json& installed = (*snap)["installed"];
  ASSERT_EQ(installed.size(), 2u);
  EXPECT_EQ(installed[0]["team_id"], -3);
  EXPECT_EQ(installed[0]["item_id"], "t");
  EXPECT_EQ(installed[1]["team_id"], 12);
  EXPECT_EQ(installed[1]["path"], (rig.root() / "installed-from-team/12/skill/x@1").string());
}

TEST(TeamSpacePush, SendsTheSortedSnapshotToTheFixtureService) {
  TeamSpaceRig rig;
  fill(rig);
  FixtureService service(kToken);
  auto r = rig.command("team_space_push_snapshot_to_remote", push_args(service.base_url() + "///", kToken));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), R"({"synced_items":4,"synced_installed":2,"status":200})");

  const Json got = received(service);
  ASSERT_FALSE(got.is_discarded());
  auto snap = rig.command("team_space_snapshot_local");
  // Keys travel sorted: installed before items, item_id before kind.
  std::vector<std::string> top;
  for (auto it = got.begin(); it != got.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"installed", "items"}));
  std::vector<std::string> item_keys;
  for (auto it = got["items"][0].begin(); it != got["items"][0].end(); ++it) item_keys.push_back(it.key());
  EXPECT_EQ(item_keys, (std::vector<std::string>{"content_b64", "item_id", "kind", "manifest", "sha256"}));
  EXPECT_EQ(got["items"].dump(), sorted_json((*snap)["items"]).dump());
  EXPECT_EQ(got["installed"].dump(), sorted_json((*snap)["installed"]).dump());
  EXPECT_EQ(got["installed"][1]["team_id"], 12);

  const std::string log = rig.log_text();
  EXPECT_NE(log.find("team_space_push_snapshot_to_remote items=4 installed=2 url=" + service.base_url() +
                     "/api/orvane/team-space/sync"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

// The push writes its body while it reads the items; it must still be the
// sorted snapshot, whatever the texts hold and however many items there are.
TEST(TeamSpacePush, BodyIsTheSortedSnapshotForAwkwardContent) {
  TeamSpaceRig rig;
  const fs::path skills = rig.root() / "skills";
  const fs::path tools = rig.root() / "tools";
  spit(skills / "quotes" / "SKILL.md", "\"q\" \\ back\tslash\x01\x1f\x7f \u00e9\u4e2d\U0001f600\r\n");
  spit(skills / "empty" / "SKILL.md", "");
  spit(skills / "\u00e9t\u00e9" / "SKILL.md", "non-ASCII id");
  for (int i = 0; i < 300; ++i) {
    spit(skills / ("bulk-" + std::to_string(i)) / "SKILL.md", std::string(static_cast<size_t>(i) * 37, 'a' + i % 26));
  }
  // Keys out of byte order at every depth, escapes, numbers of every kind.
  spit(tools / "deep.json",
       R"({"z":[{"y":1,"b":{"\u00e9":1,"z":2,"a":3}}],"\u0001":"\u0000\"",)"
       R"("a":-0.0,"n":1e300,"i":-7,"t":true,"x":null})");
  spit(tools / "small.json", "{}");
  // Two files, one id: both travel, in the folder's order.
  spit(tools / "dup.json", R"({"v":1})");
  spit(tools / "dup.json.json", R"({"v":2})");
  const fs::path installed = rig.root() / "installed-from-team";
  fs::create_directories(installed / "5" / "skill" / "q\"uote@1");
  fs::create_directories(installed / "5" / "tool" / "t@2.0-\u00e9");

  FixtureService service(kToken);
  auto r = rig.command("team_space_push_snapshot_to_remote", push_args(service.base_url(), kToken));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["synced_items"], 307);
  EXPECT_EQ((*r)["synced_installed"], 2);
  const Json got = received(service);
  ASSERT_FALSE(got.is_discarded());
  auto snap = rig.command("team_space_snapshot_local");
  ASSERT_TRUE(snap) << snap.error();
  // Parsed in order, so a key out of place shows as a difference.
  EXPECT_EQ(got.dump(), sorted_json(*snap).dump());
  EXPECT_EQ(got["items"].size(), 307u);
}

TEST(TeamSpacePush, RefusedTokenIsAFailureWithoutTheToken) {
  TeamSpaceRig rig;
  FixtureService service(kToken);
  const std::string wrong = "wrong-token-" + std::string(40, 'w');
  auto r = rig.command("team_space_push_snapshot_to_remote", push_args(service.base_url(), wrong));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(remote returned 401: {"error": "unauthorized"})");
  EXPECT_TRUE(received(service).is_null());
  // The token with a trailing blank is sent as given, so it is refused too.
  auto blank = rig.command("team_space_push_snapshot_to_remote", push_args(service.base_url(), kToken + " "));
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().starts_with("remote returned 401")) << blank.error();
  EXPECT_EQ(rig.log_text().find("wrong-token"), std::string::npos);
}

TEST(TeamSpacePush, ChecksComeBeforeAnyRequest) {
  TeamSpaceRig rig;
  struct Case {
    std::string base, token, want;
  };
  const Case cases[] = {
      {"HTTP://127.0.0.1:1", kToken, texts::kBaseUrlScheme},
      {" http://127.0.0.1:1", kToken, texts::kBaseUrlScheme},
      {"ftp://127.0.0.1:1", kToken, texts::kBaseUrlScheme},
      {"http://127.0.0.1:1", " \t\n", texts::kTokenEmpty},
      {"http://127.0.0.1:1", "", texts::kTokenEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + "|" + c.token);
    EXPECT_EQ(rig.command("team_space_push_snapshot_to_remote", push_args(c.base, c.token)).error(), c.want);
  }
  EXPECT_FALSE(fs::exists(rig.home().app_data() / "desktop.log"));
}

TEST(TeamSpacePush, UnreachableServiceIsNamedAndLogged) {
  TeamSpaceRig rig;
  const uint16_t port = free_loopback_port();
  auto r = rig.command("team_space_push_snapshot_to_remote",
                       push_args("http://127.0.0.1:" + std::to_string(port) + "/?desktop_token=" + kToken, kToken));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(texts::kUnreachable)) << r.error();
  EXPECT_EQ(r.error().find(kToken), std::string::npos);
  const std::string log = rig.log_text();
  EXPECT_NE(log.find("team_space_push_snapshot_to_remote items=0 installed=0 url="), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

TEST(TeamSpacePush, StalledServiceEndsWithinTheTimeOut) {
  TeamSpaceRig rig;
  OpenPort stalled;  // accepts (in the kernel's queue) and never answers
  const auto start = std::chrono::steady_clock::now();
  auto r = rig.command("team_space_push_snapshot_to_remote",
                       push_args("http://127.0.0.1:" + std::to_string(stalled.port()), kToken));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(texts::kUnreachable)) << r.error();
  // Bounded: the push never holds its caller much past its 30 s time-out.
  EXPECT_LT(took, std::chrono::seconds(60));
}

// The push waits on a stalled service for up to its time-out; the program's
// other commands must not wait with it, and a shutdown ends it in its bound.
TEST(TeamSpacePush, AStalledPushHoldsUpNoOtherCommandAndEndsAtShutdown) {
  TeamSpaceRig rig;
  OpenPort stalled;  // accepts (in the kernel's queue) and never answers
  AnswerOrder order;
  auto push = dispatch_in_flight(rig.program(), "team_space_push_snapshot_to_remote",
                                 push_args("http://127.0.0.1:" + std::to_string(stalled.port()), kToken), order);
  // The push has read its snapshot and sent its request once it logged it.
  while (rig.log_text().find("team_space_push_snapshot_to_remote items=") == std::string::npos) {
    ASSERT_NE(push.wait_for(std::chrono::milliseconds(20)), std::future_status::ready) << "answered early";
  }
  auto keystroke =
      dispatch_in_flight(rig.program(), "write_ssh_terminal", {{"id", "no-such-terminal"}, {"data", "ls\r"}}, order);
  auto listing = dispatch_in_flight(rig.program(), "team_space_list_local", Json::object(), order);
  listing.wait();
  EXPECT_EQ(order.names(), (std::vector<std::string>{"write_ssh_terminal", "team_space_list_local"}))
      << "a command waited for the push";

  EXPECT_TRUE(rig.program().shutdown()) << "a thread outlived the shutdown";
  ASSERT_EQ(push.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  const Reply reply = push.get();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with(texts::kUnreachable)) << reply.error();
  EXPECT_EQ(reply.error().find(kToken), std::string::npos);
}

TEST(TeamSpacePush, ScriptedAnswers) {
  TeamSpaceRig rig;
  FixtureService service(kToken);
  LoopbackHttpServer server;
  const std::string body300 = std::string(150, 'a') + std::string(50, 'b') + std::string(100, 'c');

  struct Case {
    std::string name;
    CannedResponse answer;
    std::string want;  // "ok:<status>" or the error
  };
  CannedResponse redirect{302, ""};
  redirect.headers = {{"Location", service.base_url() + "/api/orvane/team-space/sync"}};
  CannedResponse echo{403, "denied for " + kToken + " sorry"};
  CannedResponse no_content{204, ""};
  CannedResponse utf8{500, std::string(199, 'x') + "\xE4\xB8\xAD" + "tail"};
  const Case cases[] = {
      {"redirect is not followed", redirect, "remote returned 302: "},
      {"long refusal is cut at 200 characters", {404, body300}, "remote returned 404: " + body300.substr(0, 200)},
      {"characters, not bytes", utf8, "remote returned 500: " + std::string(199, 'x') + "\xE4\xB8\xAD"},
      {"echoed token is scrubbed", echo, "remote returned 403: denied for <redacted> sorry"},
      {"no content is a success", no_content, "ok:204"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.set("/api/orvane/team-space/sync", c.answer);
    auto r = rig.command("team_space_push_snapshot_to_remote", push_args(server.base_url(), kToken));
    EXPECT_EQ(r ? "ok:" + std::to_string((*r)["status"].get<int>()) : r.error(), c.want);
  }
  // The redirect target never saw the token or the snapshot.
  EXPECT_TRUE(received(service).is_null());
  const auto heads = server.request_heads();
  ASSERT_FALSE(heads.empty());
  EXPECT_TRUE(heads[0].starts_with("POST /api/orvane/team-space/sync HTTP/1.1")) << heads[0];
  EXPECT_NE(heads[0].find("X-Orvane-Desktop-Token: " + kToken), std::string::npos);
  EXPECT_NE(heads[0].find("Accept: application/json"), std::string::npos);
  EXPECT_NE(heads[0].find("Content-Type: application/json"), std::string::npos);
}

TEST(TeamSpacePush, DesktopTokenCommandMakesAndReusesTheToken) {
  TeamSpaceRig rig;
  auto first = rig.command("team_space_desktop_token");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->get<std::string>().size(), 43u);
  EXPECT_EQ(*rig.command("team_space_desktop_token"), *first);
}

}  // namespace
}  // namespace orvane::testing
