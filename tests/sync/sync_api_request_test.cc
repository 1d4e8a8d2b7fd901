// sync_api_request through the command table against the test sync server:
// what goes on the wire, the path and method checks, how answers become
// results (status passed through, empty and non-JSON bodies), and the texts
// of a server that cannot be reached or stops mid-answer.
#include <gtest/gtest.h>

#include "launch/scripted_server.h"
#include "sync/sync_api_test_util.h"
#include "sync/texts.h"

namespace orvane::sync {
namespace {

using testing::call_args;
using testing::SyncApiRig;

// The cases run one call each on a fresh rig and compare it with what the server received. The
// method goes in as "post" and must arrive as POST. None of the tokens belongs to a signed-in
// user, so one 401 answer fits the whole table, and the differences show up in the recorded
// request and in the log.
TEST(SyncApiRequest, SendsTheStandardHeadersTheTokenAndTheCallersHeaders) {
  struct Case {
    const char* name;
    Json extra;  // accessToken, headers, body
    // Unset means that no Authorization header goes out at all, not an empty one. A caller's own
    // Authorization header is dropped in any letter case, even when there is no token to put in
    // its place.
    std::optional<std::string> authorization;
    // The values in wire order. A caller's Accept is sent in addition to the standard one and
    // after it, hence two entries in the "caller headers" case.
    std::vector<std::string> accept;
    std::optional<std::string> content_type;
    std::string body;
    // Follows whether an accessToken string was passed, not whether a bearer header was sent: the
    // blank token "   " logs "true" although it yields no Authorization header, while null counts
    // as absent and logs "false".
    const char* authed;
  };
  const Case kCases[] = {
      {"bare", Json::object(), std::nullopt, {"application/json"}, std::nullopt, "", "false"},
      {"token trimmed", {{"accessToken", "  tok-1\t"}}, "Bearer tok-1", {"application/json"}, std::nullopt, "", "true"},
      {"blank token", {{"accessToken", "   "}}, std::nullopt, {"application/json"}, std::nullopt, "", "true"},
      {"null token", {{"accessToken", nullptr}}, std::nullopt, {"application/json"}, std::nullopt, "", "false"},
      {"caller headers",
       {{"accessToken", "tok-2"},
        {"headers", {{"AuThOrIzAtIoN", "Bearer forged"}, {"Accept", "text/plain"}, {"X-Trace", "t 1"}}}},
       "Bearer tok-2",
       {"application/json", "text/plain"},
       std::nullopt,
       "",
       "true"},
      {"authorization only from the caller", {{"headers", {{"authorization", "Bearer forged"}}}}, std::nullopt,
       {"application/json"}, std::nullopt, "", "false"},
      // Keys go out in ascending byte order at every depth, not in the page's.
      {"json body", {{"body", {{"name", "团队"}, {"n", 1}, {"tags", Json::array({Json{{"z", 1}, {"b", true}}})}}}}, std::nullopt,
       {"application/json"}, "application/json", R"({"n":1,"name":"团队","tags":[{"b":true,"z":1}]})", "false"},
      {"caller content type", {{"body", Json::array({1})}, {"headers", {{"content-type", "application/x-test"}}}},
       std::nullopt, {"application/json"}, "application/x-test", "[1]", "false"},
      {"null body", {{"body", nullptr}}, std::nullopt, {"application/json"}, std::nullopt, "", "false"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SyncApiRig rig;
    Reply reply = rig.request(call_args("post", "/v1/teams", c.extra));
    ASSERT_TRUE(reply) << reply.error();
    // No valid token: the server's 401 is a result like any other.
    EXPECT_EQ(reply->dump(), R"({"status":401,"body":{"detail":"not authenticated"}})");

    const auto seen = rig.server().requests_for("/sync/v1/teams");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    // Compares the complete list of values, so a forged header sent next to the real one fails as
    // well as one that replaces it.
    EXPECT_EQ(seen[0].header_values("Authorization"),
              c.authorization ? std::vector<std::string>{*c.authorization} : std::vector<std::string>{});
    EXPECT_EQ(seen[0].header_values("Accept"), c.accept);
    // The client sets application/json by itself when there is a body and the caller named no
    // type. Without a body, or with a null one, the header is absent and the body is empty.
    EXPECT_EQ(seen[0].header("Content-Type"), c.content_type);
    EXPECT_EQ(seen[0].body, c.body);
    if (c.extra.contains("headers") && c.extra["headers"].contains("X-Trace")) {
      EXPECT_EQ(seen[0].header("x-trace"), "t 1");
    }
    EXPECT_EQ(rig.log(), (std::vector<std::string>{
                             "sync_api_request method=POST url=" + rig.url("/v1/teams") + " authed=" + c.authed,
                             "sync_api_request done status=401 url=" + rig.url("/v1/teams")}));
  }
}

// The two refusals differ in the log: a path without its leading slash is refused before the first
// line is written, a bad method after it. A maintainer who swaps the checks changes the log_lines
// expected here.
TEST(SyncApiRequest, ChecksThePathBeforeAnythingAndTheMethodAfterTheFirstLine) {
  struct Case {
    const char* command;
    std::string method;
    std::string path;
    std::string error;
    size_t log_lines;  // written before the refusal
  };
  const Case kCases[] = {
      {"sync_api_request", "GET", "sync", "path must start with /", 0},
      {"sync_api_request", "GET", "", "path must start with /", 0},
      {"sync_api_download", "GET", "v1/teams", "path must start with /", 0},
      {"sync_api_request", "patch", "/v1/teams", "unsupported method: PATCH", 1},
      {"sync_api_request", "HEAD", "/v1/teams", "unsupported method: HEAD", 1},
      {"sync_api_download", "post", "/v1/teams", "sync_api_download supports GET only, got POST", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method + " " + c.path);
    SyncApiRig rig;
    // Goes through the generic command call because the table mixes both commands. The download
    // has its own refusal text, since it takes GET alone where the request command accepts more
    // methods.
    Reply reply = rig.rig().command(c.command, call_args(c.method, c.path));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    const auto log = rig.log();
    ASSERT_EQ(log.size(), c.log_lines);
    if (c.log_lines == 1) {
      // The method is logged in upper case even when it is refused, so "patch" is expected as
      // method=PATCH. The cast to unsigned char is needed because toupper is undefined for
      // negative values other than EOF.
      std::string upper = c.method;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      EXPECT_EQ(log[0], std::string(c.command) + " method=" + upper + " url=" + rig.url(c.path) + " authed=false");
    }
    // Holds for both kinds of refusal: the server must not have seen any request.
    EXPECT_TRUE(rig.server().access_log().empty());
  }
}

// Signs in first so that the call gets a real 200 with an empty team list. A method passed on as
// "get" would show in the recorded request.
TEST(SyncApiRequest, LowerCaseMethodsAreSentUpperCase) {
  SyncApiRig rig;
  const auto alice = rig.server().sign_in("alice");
  Reply reply = rig.request(call_args("get", "/v1/teams", {{"accessToken", alice.access_token}}));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->dump(), R"({"status":200,"body":{"teams":[]}})");
  EXPECT_EQ(rig.server().requests_for("/sync/v1/teams").at(0).method, "GET");
}

// Arguments of the wrong type are rejected while they are being read, so not even the first log
// line appears, unlike an unsupported method, which leaves one. A number as a header value is
// reported against `headers` as a whole, not against the single header.
TEST(SyncApiRequest, RefusesIllTypedArgumentsBeforeTheBody) {
  struct Case {
    Json args;
    // A prefix only, as the rest of the message describes the type error in detail.
    std::string error_start;
  };
  const Case kCases[] = {
      {{{"path", "/x"}}, "invalid args `method` for command `sync_api_request`: "},
      {{{"method", "GET"}, {"path", 5}}, "invalid args `path` for command `sync_api_request`: "},
      {{{"method", "GET"}, {"path", "/x"}, {"accessToken", 5}}, "invalid args `accessToken` for command "},
      {{{"method", "GET"}, {"path", "/x"}, {"headers", {{"X-A", 1}}}}, "invalid args `headers` for command "},
      {{{"method", "GET"}, {"path", "/x"}, {"headers", "X-A: 1"}}, "invalid args `headers` for command "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.dump());
    SyncApiRig rig;
    Reply reply = rig.request(c.args);
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
    EXPECT_TRUE(rig.log().empty());
  }
}

// An HTTP error status is still a successful reply, and the body takes one of three forms: null
// when it is empty, the parsed value when it is JSON, or {"raw": text} when it does not parse. A
// scalar counts as JSON, so 42 comes back as the number, while the cut-off {"a": comes back as raw
// text.
TEST(SyncApiRequest, PassesEveryStatusAndDecodesTheBody) {
  struct Case {
    const char* name;
    Json control;
    // The whole reply as dumped text, so the order of keys is tested too: status before body, and
    // the keys inside the body sorted by byte at each level, which puts "B" before "a".
    std::string result;
  };
  const Case kCases[] = {
      {"404 with an empty object", {{"mode", "answer"}, {"status", 404}, {"body", "{}"}},
       R"({"status":404,"body":{}})"},
      {"204 without a body", {{"mode", "answer"}, {"status", 204}}, R"({"status":204,"body":null})"},
      {"200 with an empty body", {{"mode", "answer"}, {"status", 200}}, R"({"status":200,"body":null})"},
      {"5xx", {{"mode", "5xx"}, {"status", 502}}, R"({"status":502,"body":{"detail":"service unavailable"}})"},
      {"plain text", {{"mode", "non-json"}, {"body", "hello"}}, R"({"status":200,"body":{"raw":"hello"}})"},
      {"html error page", {{"mode", "non-json"}, {"status", 500}}, R"({"status":500,"body":{"raw":"<html>upstream error</html>"}})"},
      // "ok" then the bytes FF and C3 28: each invalid sequence is one U+FFFD.
      {"invalid UTF-8", {{"mode", "answer"}, {"body_b64", "b2v/wyg="}}, "{\"status\":200,\"body\":{\"raw\":\"ok\xEF\xBF\xBD\xEF\xBF\xBD(\"}}"},
      {"JSON with blanks around", {{"mode", "answer"}, {"body", " \n[1, \"a\"]\n"}}, R"({"status":200,"body":[1,"a"]})"},
      {"JSON scalar", {{"mode", "answer"}, {"status", 201}, {"body", "42"}}, R"({"status":201,"body":42})"},
      {"truncated JSON", {{"mode", "answer"}, {"body", "{\"a\":"}}, R"({"status":200,"body":{"raw":"{\"a\":"}})"},
      {"keys in ascending order", {{"mode", "answer"}, {"body", R"({"b":1,"a":{"d":[{"z":1,"y":2}],"c":null},"B":0})"}},
       R"({"status":200,"body":{"B":0,"a":{"c":null,"d":[{"y":2,"z":1}]},"b":1}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SyncApiRig rig;
    ASSERT_TRUE(rig.server().set(c.control.dump()));
    Reply reply = rig.request(call_args("GET", "/v1/teams"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->dump(), c.result);
  }
}

// The first body is well-formed JSON, 100000 arrays deep, and must come back unchanged under "raw"
// instead of being parsed. The second shows that the depth limit is not triggered by brackets
// inside a string.
TEST(SyncApiRequest, TakesJsonNestedBeyondItsDepthLimitAsText) {
  SyncApiRig rig;
  // Deep enough that writing the value back out recursively would be a risk.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  ASSERT_TRUE(rig.server().set(Json{{"mode", "answer"}, {"body", deep}}.dump()));
  Reply reply = rig.request(call_args("GET", "/v1/teams"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["body"]["raw"], deep);
  // Four real levels around a string of five closing brackets. Code that counted brackets without
  // regard to quotes would see nine closing against four opening ones; the value must still be
  // parsed and come back as an array.
  ASSERT_TRUE(rig.server().set(Json{{"mode", "answer"}, {"body", "[[[[\"]]]]]\"]]]]"}}.dump()));
  reply = rig.request(call_args("GET", "/v1/teams"));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ((*reply)["body"].dump(), R"([[[["]]]]]"]]]])");
}

// The prefix tells how far the call got: "sync server unreachable" when no response head arrived,
// a read failure when the head came but the body broke off. The wording of the read failure
// differs between the two commands.
TEST(SyncApiRequest, ReportsAServerThatCannotBeReachedOrStopsMidAnswer) {
  struct Case {
    const char* name;
    const char* command;
    Json control;  // null: nothing listens on the port
    std::string error_start;
  };
  const Case kCases[] = {
      {"nothing listens", "sync_api_request", nullptr, "sync server unreachable: "},
      {"connection reset", "sync_api_request", {{"mode", "close"}}, "sync server unreachable: "},
      {"closed mid-body", "sync_api_request", {{"mode", "close-mid-body"}}, "failed to read response body: "},
      {"download: nothing listens", "sync_api_download", nullptr, "sync server unreachable: "},
      {"download: closed mid-body", "sync_api_download", {{"mode", "close-mid-body"}}, "failed to read body: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SyncApiRig rig;
    // Declared outside the if so that the override set there is still in force when the command
    // runs further down.
    std::optional<testing::ScopedEnv> nowhere;
    std::string url = rig.url("/v1/teams");
    if (c.control.is_null()) {
      const std::string host_port = "127.0.0.1:" + std::to_string(testing::free_loopback_port());
      nowhere.emplace("ORVANE_DEV_SYNC_SERVER", host_port);
      url = "http://" + host_port + "/sync/v1/teams";
    } else {
      ASSERT_TRUE(rig.server().set(c.control.dump()));
    }
    Reply reply = rig.rig().command(c.command, call_args("GET", "/v1/teams", {{"accessToken", "tok-secret-1"}}));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(c.error_start)) << reply.error();
    // The prefix alone would not tell the user what went wrong, so some further text is required
    // after it.
    EXPECT_GT(reply.error().size(), c.error_start.size()) << "the client's description follows";
    EXPECT_EQ(reply.error().find("tok-secret-1"), std::string::npos);
    // The first line stays, no second one follows.
    EXPECT_EQ(rig.log(), (std::vector<std::string>{std::string(c.command) + " method=GET url=" + url + " authed=true"}));
  }
}

// Follows a sign-in from start to finish: start, exchange of the ticket, a call with an expired
// access token, the refresh, and the same call with the new token. Each step feeds the next, so
// the order matters, and the status is asserted before tokens are read from a body because an
// error body does not hold them.
TEST(SyncApiRequest, ServesTheFrontEndsSignInRoad) {
  SyncApiRig rig;
  Reply start = rig.request(call_args("GET", "/auth/start?device_label=orvane-dev%20%C2%B7%20desktop"));
  ASSERT_TRUE(start) << start.error();
  ASSERT_EQ((*start)["status"], 200);
  const std::string authorize_url = (*start)["body"]["authorize_url"];
  EXPECT_TRUE(authorize_url.starts_with(rig.server().base_url() + "/__authorize?")) << authorize_url;

  // The ticket is taken straight from the test server, which stands in for the browser step behind
  // authorize_url.
  const std::string ticket = rig.server().issue_ticket("bob");
  Reply exchanged = rig.request(call_args("POST", "/auth/exchange", {{"body", {{"ticket", ticket}}}}));
  ASSERT_TRUE(exchanged) << exchanged.error();
  ASSERT_EQ((*exchanged)["status"], 200);
  EXPECT_EQ((*exchanged)["body"]["account"]["display_name"], "Bob");
  const std::string refresh = (*exchanged)["body"]["refresh_token"];
  const std::string access = (*exchanged)["body"]["access_token"];

  // The ticket is good once.
  Reply again = rig.request(call_args("POST", "/auth/exchange", {{"body", {{"ticket", ticket}}}}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), R"({"status":400,"body":{"detail":"ticket invalid or expired"}})");

  // Makes the access token from the exchange stop working while the refresh token stays good. The
  // 401 that follows is an ordinary result, which lets the caller react to it by refreshing.
  ASSERT_TRUE(rig.server().set(R"({"expire_access_tokens": true})"));
  Reply rejected = rig.request(call_args("GET", "/ssh_hosts?since_cursor=0", {{"accessToken", access}}));
  ASSERT_TRUE(rejected);
  EXPECT_EQ((*rejected)["status"], 401);
  Reply renewed = rig.request(call_args("POST", "/auth/refresh", {{"body", {{"refresh_token", refresh}}}}));
  ASSERT_TRUE(renewed) << renewed.error();
  ASSERT_EQ((*renewed)["status"], 200);
  const std::string access2 = (*renewed)["body"]["access_token"];
  Reply hosts = rig.request(call_args("GET", "/ssh_hosts?since_cursor=0", {{"accessToken", access2}}));
  ASSERT_TRUE(hosts);
  EXPECT_EQ(hosts->dump(), R"({"status":200,"body":{"hosts":[],"next_cursor":0}})");

  // None of the credentials reached desktop.log.
  const std::string log = rig.log_text();
  // Checked at the end so that the log covers all the calls above, including the rejected ones.
  // The secrets travelled by different ways, ticket and refresh token in bodies and access tokens
  // in a header.
  for (const std::string& secret : {ticket, refresh, access, access2}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace orvane::sync
