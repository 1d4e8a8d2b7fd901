// The sync API client's guards: control characters that would split a
// request are refused before anything is sent, answers are read only up to a
// cap, credentials stay behind on a redirect to another origin, slow and
// stalled servers end in the time-out, and desktop.log and error texts never
// carry a token, ticket or invite code.
#include <gtest/gtest.h>

#include "sync/sync_api.h"
#include "sync/sync_api_test_util.h"

namespace orvane::sync {
namespace {

using testing::call_args;
using testing::SyncApiRig;
using testing::TestSyncServer;
using namespace std::chrono_literals;

// The cases cover the places where caller text enters the request: header names, header values,
// the token and the path. The refusal comes from the client itself, after the first log line and
// before a request reaches the server.
TEST(SyncApiSafety, RefusesControlCharactersBeforeSendingAnything) {
  struct Case {
    const char* name;
    const char* command;
    Json extra;
    // Default for the cases that put the bad character elsewhere; the path cases override it.
    std::string path = "/v1/teams";
  };
  // Built by count because a "\0" literal converted to a string ends at the NUL and would come out
  // empty, leaving the NUL cases with nothing to refuse.
  const std::string nul(1, '\0');
  const Case kCases[] = {
      {"CR LF in a header value", "sync_api_request", {{"headers", {{"X-A", "1\r\nX-Injected: yes"}}}}},
      {"LF in a header value", "sync_api_request", {{"headers", {{"X-A", "1\nX-Injected: yes"}}}}},
      {"NUL in a header value", "sync_api_request", {{"headers", {{"X-A", "1" + nul + "X-Injected"}}}}},
      {"blank in a header name", "sync_api_request", {{"headers", {{"X Injected", "1"}}}}},
      {"colon in a header name", "sync_api_request", {{"headers", {{"X-Injected:", "1"}}}}},
      {"empty header name", "sync_api_request", {{"headers", {{"", "X-Injected"}}}}},
      {"CR LF in the token", "sync_api_request", {{"accessToken", "tok\r\nX-Injected: yes"}}},
      {"NUL in the token", "sync_api_request", {{"accessToken", "tok" + nul + "X-Injected"}}},
      {"CR LF in the path", "sync_api_request", Json::object(), "/v1/teams HTTP/1.1\r\nX-Injected: yes\r\n\r\nGET /x"},
      {"NUL in the path", "sync_api_request", Json::object(), "/v1/teams" + nul + "X-Injected"},
      {"download: LF in the token", "sync_api_download", {{"accessToken", "tok\nX-Injected: yes"}}},
      {"download: NUL in the path", "sync_api_download", Json::object(), "/v1/teams" + nul + "X-Injected"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SyncApiRig rig;
    Reply reply = rig.rig().command(c.command, call_args("GET", c.path, c.extra));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("sync server unreachable: ")) << reply.error();
    // The text names what was refused without quoting it.
    EXPECT_EQ(reply.error().find("Injected"), std::string::npos) << reply.error();
    // The error prefix is the same as for a server that is down, so the empty access log is what
    // proves that the refusal came before sending.
    EXPECT_TRUE(rig.server().access_log().empty());
    // One line for the call, whatever the path held.
    const auto log = rig.log();
    // A path logged raw with its CR LF would break into several lines and raise this count.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with(std::string(c.command) + " method=GET url=")) << log[0];
  }
}

// The log line is written before the path is refused, so it has to carry the hostile path in a
// harmless form. Otherwise the text after the line break would look like a log entry of its own,
// complete with a time stamp.
TEST(SyncApiSafety, WritesControlCharactersOfThePathEscapedIntoTheLog) {
  SyncApiRig rig;
  // The NUL is appended as a char because a literal would end there, and the \x01 after it would
  // be lost.
  const std::string path = std::string("/a\r\n2026-01-01T00:00:00Z forged") + '\0' + "\x01";
  ASSERT_FALSE(rig.request(call_args("GET", path)));
  const std::string text = rig.log_text();
  // The single newline is the one that ends the log line. CR and LF are written as \r and \n, and
  // the other control characters as \x and two hex digits, so NUL becomes \x00.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_NE(text.find("/a\\r\\n2026-01-01T00:00:00Z forged\\x00\\x01 authed=false"), std::string::npos) << text;
}

// Two routes lead to the cap: a declared length can be refused from the head, whereas a chunked
// answer gives no length and has to be counted while it is read. The cap itself is still allowed,
// so 16777216 bytes pass and 16777217 fail.
TEST(SyncApiSafety, ReadsAnswersOnlyUpToTheCap) {
  struct Case {
    const char* name;
    const char* command;
    Json control;
    std::string error;  // empty: the answer is read
  };
  // 16 << 20 is 16777216 and, for downloads, 64 << 20 is 67108864. The error text quotes the
  // number in bytes, so a changed cap changes these messages too.
  const std::string request_cap = std::to_string(16u << 20);
  const std::string download_cap = std::to_string(64u << 20);
  const Case kCases[] = {
      {"declared length over the cap", "sync_api_request", {{"mode", "huge"}, {"size", (16 << 20) + 1}},
       "failed to read response body: response body is larger than " + request_cap + " bytes"},
      {"chunked over the cap", "sync_api_request", {{"mode", "huge"}, {"size", (16 << 20) + 1}, {"chunked", true}},
       "failed to read response body: response body is larger than " + request_cap + " bytes"},
      {"exactly the cap", "sync_api_request", {{"mode", "huge"}, {"size", 16 << 20}, {"chunked", true}}, ""},
      {"download over the cap", "sync_api_download", {{"mode", "huge"}, {"size", (64 << 20) + 1}},
       "failed to read body: response body is larger than " + download_cap + " bytes"},
      {"download chunked over the cap", "sync_api_download",
       {{"mode", "huge"}, {"size", (64 << 20) + 1}, {"chunked", true}},
       "failed to read body: response body is larger than " + download_cap + " bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SyncApiRig rig;
    ASSERT_TRUE(rig.server().set(c.control.dump()));
    Reply reply = rig.rig().command(c.command, call_args("GET", "/v1/teams"));
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error();
      // The filler is not JSON and therefore arrives as raw text, whose length shows that nothing
      // was cut off at the cap.
      EXPECT_EQ((*reply)["body"]["raw"].get<std::string>().size(), size_t{16} << 20);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), c.error);
      // A failed read leaves the first line without a "done" line after it.
      EXPECT_EQ(rig.log().size(), 1u);
    }
  }
}

// Server A redirects to server B (another port: another origin).
struct RedirectCase {
  const char* name;
  const char* command;
  const char* method;
  int status;
  bool same_origin;  // the redirect stays on A
};

// Each case makes one call to A, which answers with a redirect to itself or to B. The request that
// lands is then inspected on the server that received it. Credentials and caller headers must
// survive a redirect within A and be gone on B.
TEST(SyncApiSafety, LeavesTheTokenAndCallerHeadersBehindOnARedirectElsewhere) {
  const RedirectCase kCases[] = {
      {"307 POST elsewhere", "sync_api_request", "POST", 307, false},
      {"302 GET elsewhere", "sync_api_request", "GET", 302, false},
      {"303 DELETE elsewhere", "sync_api_request", "DELETE", 303, false},
      {"download elsewhere", "sync_api_download", "GET", 301, false},
      {"307 POST on the same origin", "sync_api_request", "POST", 307, true},
      {"download on the same origin", "sync_api_download", "GET", 302, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SyncApiRig rig;
    TestSyncServer elsewhere;
    const auto alice = rig.server().sign_in("alice");
    // The query marks the redirected request, so that on the same origin it can be told apart from
    // the first one. A relative location stays on A, an absolute one names B's port.
    const std::string target =
        c.same_origin ? "/sync/v1/teams?landed=1" : elsewhere.base_url() + "/v1/teams?landed=1";
    // A count of 1 limits the script to the first request. Without it, the same-origin cases would
    // be redirected again on landing.
    ASSERT_TRUE(rig.server().set(
        Json{{"mode", "redirect"}, {"status", c.status}, {"location", target}, {"count", 1}}.dump()));
    Json extra = {{"accessToken", alice.access_token}};
    if (std::string(c.command) == "sync_api_request") {
      // Neither of these is an Authorization header, so they test that the client drops the
      // caller's headers as a group and not just the token.
      extra["headers"] = {{"X-Orvane-Desktop-Token", "desktop-secret"}, {"Cookie", "orvane_auth=s"}};
      if (std::string(c.method) == "POST") extra["body"] = {{"name", "T"}};
    }
    Reply reply = rig.rig().command(c.command, call_args(c.method, "/v1/teams", extra));
    ASSERT_TRUE(reply) << reply.error();

    const TestSyncServer& landed = c.same_origin ? rig.server() : elsewhere;
    const auto seen = landed.requests_for("/sync/v1/teams?landed=1");
    ASSERT_EQ(seen.size(), 1u);
    if (c.same_origin) {
      EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + alice.access_token);
      if (std::string(c.command) == "sync_api_request") {
        EXPECT_EQ(seen[0].header("X-Orvane-Desktop-Token"), "desktop-secret");
        // A 201 also shows that the 307 kept the method and the body, since creating the team
        // needs both.
        EXPECT_EQ((*reply)["status"], 201);  // the team was made
      }
    } else {
      EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);
      EXPECT_EQ(seen[0].header("X-Orvane-Desktop-Token"), std::nullopt);
      EXPECT_EQ(seen[0].header("Cookie"), std::nullopt);
      EXPECT_EQ((*reply)["status"], 401);  // B never saw a token
    }
    if (std::string(c.command) == "sync_api_request") {
      // The standard Accept is the client's own and carries no secret, so it is sent again on
      // either origin, exactly once.
      EXPECT_EQ(seen[0].header_values("Accept"), std::vector<std::string>{"application/json"});
    }
  }
}

// The chain runs from A to B's /bounce and back to A. The token is valid on A, so a client that
// compared each hop with the first origin alone would attach it again and get a 200. The 401 shows
// that once dropped it stays dropped, because by then the target was chosen by B.
TEST(SyncApiSafety, KeepsTheTokenBehindAfterARedirectChainComesBack) {
  SyncApiRig rig;
  TestSyncServer elsewhere;
  const auto alice = rig.server().sign_in("alice");
  ASSERT_TRUE(rig.server().set(
      Json{{"mode", "redirect"}, {"location", elsewhere.base_url() + "/bounce"}, {"count", 1}}.dump()));
  ASSERT_TRUE(elsewhere.set(
      Json{{"mode", "redirect"}, {"location", rig.server().base_url() + "/v1/teams?back=1"}, {"count", 1}}.dump()));
  Reply reply = rig.request(call_args("GET", "/v1/teams", {{"accessToken", alice.access_token}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["status"], 401);
  const auto back = rig.server().requests_for("/sync/v1/teams?back=1");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].header("Authorization"), std::nullopt);
}

// Without a count the server redirects each request back to the same path, so the client's own
// limit is what ends the loop. The outcome is an error, not a result with the last redirect
// status.
TEST(SyncApiSafety, GivesUpOnARedirectLoopAtTheLimit) {
  SyncApiRig rig;
  ASSERT_TRUE(rig.server().set(Json{{"mode", "redirect"}, {"location", "/sync/v1/teams"}}.dump()));
  Reply reply = rig.request(call_args("GET", "/v1/teams", {{"accessToken", "tok"}}));
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().starts_with("sync server unreachable: ")) << reply.error();
  EXPECT_EQ(rig.server().access_log().size(), 11u);  // the request and 10 redirects
}

// Calls the two functions directly instead of going through the command table, because the limits
// are a parameter there and the cases need short ones. The error prefix again tells a missing head
// from a stalled body.
TEST(SyncApiSafety, EndsSlowAndStalledAnswersAtTheTimeOut) {
  // Without a head the time-out is all there is to wait for; with a stalled
  // body the head must still arrive within it, on a loaded machine too.
  struct Case {
    const char* name;
    bool download;
    Json control;
    std::string error_start;
    // 600 ms is far below the 5000 ms delay, so the head cannot arrive in time. The stall cases
    // get 5 s because a time-out that struck before the head would give the other prefix.
    std::chrono::milliseconds timeout;
  };
  const Case kCases[] = {
      {"no head in time", false, {{"mode", "slow"}, {"delay_ms", 5000}}, "sync server unreachable: ", 600ms},
      {"body stalls", false, {{"mode", "stall"}}, "failed to read response body: ", 5s},
      {"download: no head in time", true, {{"mode", "slow"}, {"delay_ms", 5000}}, "sync server unreachable: ", 600ms},
      {"download: body stalls", true, {{"mode", "stall"}}, "failed to read body: ", 5s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SyncApiLimits limits;
    // Both limits are set so that the same lines serve either function.
    limits.request_timeout = c.timeout;
    limits.download_timeout = c.timeout;
    testing::TempHome home;
    TestSyncServer server;
    ASSERT_TRUE(server.set(c.control.dump()));
    SyncApiCall call{"GET", "/v1/teams", std::nullopt, "tok", {}};
    auto result = c.download ? sync_api_download(server.base_url(), call, limits)
                             : sync_api_request(server.base_url(), call, limits);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_start)) << result.error();
  }
}

// A call waits on a stalled server for up to its time-out. The program's
// other commands must not wait with it: a terminal keystroke sent after it
// answers first. Shutting the program down ends the call within its bound.
TEST(SyncApiSafety, AStalledCallHoldsUpNoOtherCommandAndEndsAtShutdown) {
  struct Case {
    const char* command;
    std::string error_start;
  };
  const Case kCases[] = {
      {"sync_api_request", "failed to read response body: "},
      {"sync_api_download", "failed to read body: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.command);
    SyncApiRig rig;
    ASSERT_TRUE(rig.server().set(R"({"mode": "stall"})"));
    // Notes the names of the commands as their answers come in, which is what the test compares
    // instead of measuring times.
    testing::AnswerOrder order;
    auto stalled = testing::dispatch_in_flight(rig.rig().program(), c.command, call_args("GET", "/v1/teams"), order);
    // The server holds the call's answer open once it has logged the call.
    while (rig.server().requests_for("/sync/v1/teams").empty()) {
      ASSERT_NE(stalled.wait_for(20ms), std::future_status::ready) << "answered before the server saw it";
    }
    // The terminal id does not exist, and the content of the answer is not examined; what counts
    // is that it comes while the other call is still open.
    auto keystroke = testing::dispatch_in_flight(rig.rig().program(), "write_ssh_terminal",
                                                 {{"id", "no-such-terminal"}, {"data", "ls\r"}}, order);
    keystroke.wait();
    EXPECT_EQ(order.names(), std::vector<std::string>{"write_ssh_terminal"}) << "the keystroke waited for the call";

    EXPECT_TRUE(rig.rig().program().shutdown()) << "a thread outlived the shutdown";
    // A wait of zero means the answer must already be there when shutdown returns, not some time
    // later.
    ASSERT_EQ(stalled.wait_for(0s), std::future_status::ready);
    const Reply reply = stalled.get();
    ASSERT_FALSE(reply);
    // The interrupted call is answered like a broken-off body, because the head had already
    // arrived. Its caller gets an error instead of being left without an answer.
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
    EXPECT_EQ(order.names(), (std::vector<std::string>{"write_ssh_terminal", c.command}));
  }
}

// In the path, the segment after /v1/invites/ is replaced, including a code with an escaped slash
// (%2F). In the query, the value of ticket or desktop_token is replaced and written
// percent-encoded, as %3Credacted%3E. The id in /v1/teams/1/invites/7 is not a code and stays
// readable.
TEST(SyncApiSafety, RedactsInviteCodesAndTicketsInTheLog) {
  struct Case {
    std::string path;
    std::string shown;  // after the base
  };
  const Case kCases[] = {
      {"/v1/invites/inv-SECRETCODE/redeem", "/v1/invites/<redacted>/redeem"},
      {"/v1/invites/inv%2FSECRETCODE/redeem?x=1", "/v1/invites/<redacted>/redeem?x=1"},
      {"/auth/callback?ticket=SECRETCODE&a=b", "/auth/callback?ticket=%3Credacted%3E&a=b"},
      {"/x?desktop_token=SECRETCODE", "/x?desktop_token=%3Credacted%3E"},
      {"/v1/teams/1/invites/7", "/v1/teams/1/invites/7"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    SyncApiRig rig;
    // The token contains the same marker as the paths, so the one search at the end covers both.
    Reply reply = rig.request(call_args("POST", c.path, {{"accessToken", "SECRETCODE-token"}}));
    ASSERT_TRUE(reply) << reply.error();
    const auto log = rig.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "sync_api_request method=POST url=" + rig.url(c.shown) + " authed=true");
    // The status is taken from the reply because it varies with the path. The "done" line must be
    // redacted in the same way as the first.
    EXPECT_EQ(log[1], "sync_api_request done status=" + std::to_string((*reply)["status"].get<int>()) +
                          " url=" + rig.url(c.shown));
    EXPECT_EQ(rig.log_text().find("SECRETCODE"), std::string::npos);
  }
}

// Repeats the redaction with a code issued by the server instead of a made-up one, through the
// whole course of an invite: the owner creates it, the member redeems it, and a second try gets
// 410.
TEST(SyncApiSafety, RedeemsAnInviteWithoutLoggingTheCode) {
  SyncApiRig rig;
  const auto owner = rig.server().sign_in("olga");
  const auto member = rig.server().sign_in("mark");
  ASSERT_EQ(rig.server().api("POST", "/v1/teams", owner.access_token, R"({"name":"Ops"})").status, 201);
  const auto invite = rig.server().api("POST", "/v1/teams/1/invites", owner.access_token, "{}");
  ASSERT_EQ(invite.status, 201);
  const std::string code = invite.body["code"];

  Reply redeemed = rig.request(call_args("POST", "/v1/invites/" + code + "/redeem", {{"accessToken", member.access_token}}));
  ASSERT_TRUE(redeemed) << redeemed.error();
  EXPECT_EQ((*redeemed)["body"]["team_name"], "Ops");
  Reply used_up =
      rig.request(call_args("POST", "/v1/invites/" + code + "/redeem", {{"accessToken", member.access_token}}));
  ASSERT_TRUE(used_up);
  EXPECT_EQ((*used_up)["status"], 410);
  // Read after both calls, so the lines of the refused second attempt are searched as well.
  EXPECT_EQ(rig.log_text().find(code), std::string::npos);
  EXPECT_EQ(rig.log_text().find(member.access_token), std::string::npos);
}

}  // namespace
}  // namespace orvane::sync
