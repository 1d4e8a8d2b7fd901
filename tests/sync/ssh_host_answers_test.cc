// The SSH host list sync against a scripted service: the exact requests, the
// login fallback's rules, every failure text of the run (non-JSON, wrong
// types, error statuses, stalls, endless bodies, redirects), the checks that
// never end a run, and stopping a run that waits on a silent service.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sync/fake_service.h"
#include "sync/ssh_host_list.h"
#include "sync/ssh_host_sync.h"
#include "sync/sync_test_util.h"
#include "support/wait_until.h"

namespace orvane::sync {
namespace {

using testing::FakeAnswer;
using testing::FakeRequest;
using testing::FakeService;
using testing::ssh_profile;
using namespace std::chrono_literals;

// Letters, digits, "-" and "_" need no percent-encoding in a query, so the tests can search for
// this exact text in request targets, headers, error texts and the log. A token with other
// characters could appear there in encoded form and slip past those plain searches.
constexpr char kToken[] = "Tok3n-of-the-desktop_0123456789abcdefghijklmn";
constexpr char kHosts[] = "/api/orvane/settings/ssh_hosts";
constexpr char kLogin[] = "/api/auth/login";

// Few list attempts and short waits between them, so the failure cases run
// in a moment. Each request keeps the product's time-out: an answer the test
// needs may be slow to come on a loaded machine.
SyncLimits quick_limits() {
  // 256 * 1024 is 262144, the number the "body without end" case expects in its error text, so the
  // two must change together. Two attempts are also the fewest the login fallback can work with:
  // the refused request uses one and the request that carries the cookie uses the other.
  SyncLimits l;
  l.list_attempts = 2;
  l.list_retry_wait = 10ms;
  l.max_response_bytes = 256 * 1024;
  return l;
}

// For a run whose every request goes unanswered: the time-out is the point
// and nothing else has to arrive in time.
SyncLimits silent_limits() {
  // Both list attempts may run into the time-out, so a silent list costs at most about twice 700
  // ms plus the 10 ms wait.
  SyncLimits l = quick_limits();
  l.request_timeout = 700ms;
  return l;
}

// For a run that must time out on one request and still get answers within
// the same time-out (the head before a stalled body, a later request): long
// enough for any answer, short enough to wait out once.
SyncLimits stall_limits() {
  SyncLimits l = quick_limits();
  l.request_timeout = 5s;
  return l;
}

// Gives one comparable text for either outcome. A run that succeeds where a failure was expected
// shows up as "ok " and its counts, and error() is not touched on a result that holds a value.
std::string error_of(const std::expected<SshProfileSyncSummary, DesktopError>& r) {
  return r ? "ok " + summary_to_json(*r).dump() : r.error().text();
}

// A service whose list holds `list` and that creates "new-N" machines and
// answers every check with `check`.
FakeService::Route plain_service(std::string list, std::function<FakeAnswer(const FakeRequest&)> check = nullptr) {
  // The counter sits behind a shared_ptr because an atomic cannot be copied, while the route has
  // to be; copies of one route then go on counting together. Each call of plain_service starts a
  // new count at zero.
  auto created = std::make_shared<std::atomic<int>>(0);
  return [list = std::move(list), check = std::move(check), created](const FakeRequest& r) -> FakeAnswer {
    const std::string path = r.path();
    if (r.method == "GET" && path == kHosts) return FakeAnswer::json(200, list);
    if (r.method == "POST" && path == kHosts) {
      // Incrementing before the read makes the first id "new-1". The expected request lines and
      // the per-machine check answers below are written for that numbering.
      return FakeAnswer::json(201, R"({"id":"new-)" + std::to_string(++*created) + R"("})");
    }
    // An update is answered with an empty body, which is not valid JSON. The runs still succeed,
    // so this also pins that the sync does not try to read a record out of an update's answer.
    if (r.method == "PATCH") return FakeAnswer::json(200, "");
    if (path.ends_with("/check")) return check ? check(r) : FakeAnswer::json(200, R"({"reachable":true})");
    return FakeAnswer::json(404, "{}");
  };
}

TEST(SshHostAnswers, RequestsCarryTheTokenThePayloadAndNothingElse) {
  testing::TempHome home;
  // The first record is well formed and would match on its own; it is there to show that one
  // unreadable neighbour is enough to fail the list. The number is sent as 7.5e0 and reported as
  // `7.5`, so the error text comes from the decoded value and not from the raw bytes.
  FakeService service(plain_service(R"([{"id":"m1","hostname":"Known.Example","username":"alice"},{"id":7.5e0,"x":1}])"));
  // The second machine's id is a number: the whole list is refused.
  auto refused = push_ssh_profiles_to_service(service.base_url(), kToken, {ssh_profile("a", 22)}, {}, quick_limits());
  EXPECT_EQ(error_of(refused),
            "解析 Orvane SSH 机器失败: error decoding response body: invalid type: floating point `7.5`, expected a "
            "string");

  FakeService good(plain_service(R"([{"id":"m1","hostname":"Known.Example","username":"alice"}])"));
  // Differs from the listed "Known.Example" in case, and the listed machine has no port, which
  // counts as 22. Both sides therefore give the key known.example, alice, 22, and this profile
  // becomes a PATCH of m1, while "fresh.example" finds no match and is created.
  auto with_password = ssh_profile("known.example", 22, "alice", "known");
  with_password.config.password = "ssh-pass-7f3a";
  // The two extra slashes must be dropped before the path is added; the expected targets below
  // start with a single one.
  auto summary = push_ssh_profiles_to_service(good.base_url() + "//", kToken,
                                              {with_password, ssh_profile("fresh.example", 2222, "bob")}, {},
                                              quick_limits());
  ASSERT_TRUE(summary) << error_of(summary);
  // The fields are synced, reachable and unreachable, in that order. An updated machine and a
  // created one both count as synced.
  EXPECT_EQ(*summary, (SshProfileSyncSummary{2, 2, 0}));

  const auto requests = good.requests();
  std::vector<std::string> lines;
  for (const auto& r : requests) lines.push_back(r.method + " " + r.target);
  const std::string q = std::string("?desktop_token=") + kToken;
  // The order matters as much as the content: the list is read once, and the check of a machine
  // follows its own write before the next profile is touched. The id in the last line comes from
  // the answer to the POST just before it.
  EXPECT_EQ(lines, (std::vector<std::string>{"GET " + std::string(kHosts) + q, "PATCH " + std::string(kHosts) + "/m1" + q,
                                             "POST " + std::string(kHosts) + "/m1/check" + q,
                                             "POST " + std::string(kHosts) + q,
                                             "POST " + std::string(kHosts) + "/new-1/check" + q}));
  // The service never answered 401, so no login took place and there is no cookie to send. An
  // Expect header would ask the service for an interim answer before the body is sent, a step the
  // sync does not want.
  for (const auto& r : requests) {
    SCOPED_TRACE(r.method + " " + r.path());
    EXPECT_EQ(r.header("X-Orvane-Desktop-Token"), kToken);
    EXPECT_FALSE(r.has_header("Cookie"));
    EXPECT_FALSE(r.has_header("Expect"));
  }
  // The indexes follow the order checked above: 1 is the update, 2 the first check and 3 the
  // create.
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  // The password alone makes auth_type "password", yet key_path still carries its default. The
  // second profile has neither password nor key: it is sent as "key", without a password field,
  // and its missing name becomes user@host.
  EXPECT_EQ(requests[1].body,
            R"({"auth_type":"password","hostname":"known.example","key_path":"~/.ssh/id_rsa","name":"known",)"
            R"("password":"ssh-pass-7f3a","port":22,"proxy_jump":"","username":"alice"})");
  EXPECT_EQ(requests[3].body,
            R"({"auth_type":"key","hostname":"fresh.example","key_path":"~/.ssh/id_rsa","name":"bob@fresh.example",)"
            R"("port":2222,"proxy_jump":"","username":"bob"})");
  // The check has no body and no form type of the HTTP library's own.
  EXPECT_EQ(requests[2].body, "");
  EXPECT_FALSE(requests[2].has_header("Content-Type"));
  // Both runs wrote under the same home, so this one log covers the refused list as well as the
  // successful sync.
  const std::string log = testing::read_file(home.app_data() / "desktop.log");
  EXPECT_EQ(log.find("ssh-pass-7f3a"), std::string::npos);
  EXPECT_EQ(log.find(kToken), std::string::npos);
}

// A service that refuses the token; its login answers `login`, and with the
// cookie "orvane_auth=s1" the list is `list_with_cookie`.
FakeService::Route login_service(FakeAnswer login, FakeAnswer list_with_cookie) {
  // Serves the writes and checks once the cookie has been accepted; its own empty list goes
  // unused, because GET is answered before it is reached.
  auto inner = plain_service("[]");
  return [=](const FakeRequest& r) -> FakeAnswer {
    // Has to come before the cookie test, since the login request itself carries no cookie and
    // would otherwise be refused with 401.
    if (r.path() == kLogin) return login;
    // The whole header is compared, so a client that kept "; Path=/" or added another cookie would
    // still be refused.
    if (r.header("Cookie") != "orvane_auth=s1") return FakeAnswer::json(401, R"({"error":"unauthorized"})");
    if (r.method == "GET") return list_with_cookie;
    return inner(r);
  };
}

TEST(SshHostAnswers, LoginFallbackSignsInOnceAndCarriesTheCookie) {
  testing::TempHome home;
  FakeAnswer login = FakeAnswer::json(200, "{}");
  // Only the third header may be used. The first is another cookie, the second has a value with
  // bytes outside ASCII, and the third spells the header name in lower case and carries attributes
  // that must be cut off to leave "orvane_auth=s1".
  login.headers = {{"Set-Cookie", "theme=dark; Path=/"},
                   {"Set-Cookie", "orvane_auth=\xe2\x9c\x93"},
                   {"set-cookie", "orvane_auth=s1; Path=/; HttpOnly; SameSite=Lax"}};
  FakeService service(login_service(login, FakeAnswer::json(200, "[]")));
  // The local profile supplies the web login and is not synced itself, hence a count of one below.
  // The blanks around the user name are trimmed before it is sent.
  const std::vector<DesktopSshProfile> profiles = {ssh_profile("a.example", 22),
                                                   testing::local_profile(" admin ", "web-pass-91c2")};
  auto summary = push_ssh_profiles_to_service(service.base_url(), kToken, profiles, {}, quick_limits());
  ASSERT_TRUE(summary) << error_of(summary);
  EXPECT_EQ(*summary, (SshProfileSyncSummary{1, 1, 0}));

  const auto requests = service.requests();
  // Refused list, login, list with the cookie, create, check. The refused list and its repeat
  // already use up both attempts of quick_limits.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].path(), kHosts);
  EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /api/auth/login");
  EXPECT_EQ(requests[1].body, R"({"password":"web-pass-91c2","username":"admin"})");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[1].has_header("X-Orvane-Desktop-Token"));
  EXPECT_FALSE(requests[1].has_header("Cookie"));
  for (size_t i = 2; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("Cookie"), "orvane_auth=s1");
  EXPECT_EQ(testing::read_file(home.app_data() / "desktop.log").find("web-pass-91c2"), std::string::npos);

  // A 401 with the cookie held is an ordinary failure: no second login.
  FakeService still_refused(login_service(login, FakeAnswer::json(401, "{}")));
  SyncLimits limits = quick_limits();
  // With three attempts the counts tell the rules apart: the first request is refused and leads to
  // the login, the next two carry the cookie and are refused too. A login per refusal would show
  // as more than one request to the login path.
  limits.list_attempts = 3;
  auto failed = push_ssh_profiles_to_service(still_refused.base_url(), kToken, profiles, {}, limits);
  EXPECT_EQ(error_of(failed), "读取 Orvane SSH 机器失败: HTTP status client error (401 Unauthorized) for url (" +
                                  still_refused.base_url() + kHosts + "?desktop_token=%3Credacted%3E)");
  EXPECT_EQ(still_refused.requests_to(kLogin).size(), 1u);
  EXPECT_EQ(still_refused.requests_to(kHosts).size(), 3u);
}

TEST(SshHostAnswers, WithoutWebLoginTheListIsAskedTwentyTimesAndNoLoginIsSent) {
  testing::TempHome home;
  // Everything is answered with 401, the login path too, so a login sent by mistake would be
  // recorded and counted below.
  FakeService service([](const FakeRequest&) { return FakeAnswer::json(401, "{}"); });
  // No limits are passed, so the defaults of SyncLimits apply and the 20 below pins the default
  // number of attempts. An empty password makes the local profile unusable for a login; the error
  // then names the missing credentials instead of the 401.
  auto failed = push_ssh_profiles_to_service(service.base_url(), kToken,
                                             {ssh_profile("a", 22), testing::local_profile("admin", "")});
  EXPECT_EQ(error_of(failed), "读取 Orvane SSH 机器失败: desktop token 未被本机服务接受，且没有可用的平台账号密码");
  EXPECT_EQ(service.requests_to(kHosts).size(), 20u);
  EXPECT_EQ(service.requests_to(kLogin).size(), 0u);
}

TEST(SshHostAnswers, ListFailuresEndTheRunWithTheirTexts) {
  testing::TempHome home;
  // The body is complete, valid JSON of 1002 bytes, so nothing but the stall can make this case
  // fail.
  FakeAnswer stall_body = FakeAnswer::json(200, "[" + std::string(1000, ' ') + "]");
  stall_body.mode = FakeAnswer::Mode::kStallBody;
  FakeAnswer endless = FakeAnswer::json(200, "");
  endless.mode = FakeAnswer::Mode::kEndlessBody;
  FakeAnswer away = FakeAnswer::json(302, "");
  // Another host and port make this another origin. The expected text is the refusal itself and
  // not a connection error, so the redirect must be turned down before anything is sent there.
  away.headers = {{"Location", "http://localhost:1/elsewhere"}};
  // The login succeeds with 200 but sets a cookie of another name. That counts as having no usable
  // credentials, and the case expects the same text as a run without a password.
  FakeAnswer no_cookie = FakeAnswer::json(200, "{}");
  no_cookie.headers = {{"Set-Cookie", "session=1"}};

  struct Case {
    const char* what;
    FakeAnswer list;
    std::optional<FakeAnswer> login;  // the list answers 401 and the login this
    // "URL" in the text stands for the request address, which is known only after the service of
    // the case has started.
    std::string prefix;               // of the error
    // The empty default is found in every text, so the check passes by itself. The time-out cases
    // use "imed out", which matches "Timed out" as well as "timed out".
    std::string contains = "";
    SyncLimits limits = quick_limits();
  };
  const std::string sent = "error sending request for url (URL): ";
  // The first words tell how far the request got. A request that fails or is answered with an
  // error status begins with "读取"; once a good status has arrived, trouble with the body begins
  // with "解析", even when the trouble is a time-out or the size limit.
  const Case cases[] = {
      {"not JSON", FakeAnswer::json(200, "<html>oops</html>"), {},
       "解析 Orvane SSH 机器失败: error decoding response body: parse error at line 1, column 1: "},
      {"not an array", FakeAnswer::json(200, R"({"hosts":[]})"), {},
       "解析 Orvane SSH 机器失败: error decoding response body: invalid type: map, expected a sequence"},
      {"server error", FakeAnswer::json(500, "{}"), {},
       "读取 Orvane SSH 机器失败: HTTP status server error (500 Internal Server Error) for url (URL)"},
      {"odd status", FakeAnswer::json(599, "{}"), {},
       "读取 Orvane SSH 机器失败: HTTP status server error (599 <unknown status code>) for url (URL)"},
      {"silent", FakeAnswer::stall(), {}, "读取 Orvane SSH 机器失败: " + sent, "imed out", silent_limits()},
      {"body stalls", stall_body, {}, "解析 Orvane SSH 机器失败: error decoding response body: ", "imed out",
       stall_limits()},
      {"body without end", endless, {},
       "解析 Orvane SSH 机器失败: error decoding response body: response body is larger than 262144 bytes"},
      {"redirect elsewhere", away, {}, "读取 Orvane SSH 机器失败: " + sent + "redirect to another origin refused"},
      {"login refused", FakeAnswer::json(401, "{}"), FakeAnswer::json(403, "{}"),
       "读取 Orvane SSH 机器失败: 登录 Orvane 失败: HTTP 403"},
      {"login without the cookie", FakeAnswer::json(401, "{}"), no_cookie,
       "读取 Orvane SSH 机器失败: desktop token 未被本机服务接受，且没有可用的平台账号密码"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeService service([&](const FakeRequest& r) {
      // Where a case gives no login answer, the login path would get the list's answer as well.
      // Those cases do not answer 401, so they give no cause for a login.
      if (r.path() == kLogin && c.login) return *c.login;
      return c.list;
    });
    const std::string url = service.base_url() + kHosts + "?desktop_token=%3Credacted%3E";
    std::string prefix = c.prefix;
    // Replaces the first "URL" only, as no prefix holds a second one. The search is case-sensitive
    // and passes over the "url" in "for url (".
    if (const size_t at = prefix.find("URL"); at != std::string::npos) prefix.replace(at, 3, url);
    auto failed = push_ssh_profiles_to_service(service.base_url(), kToken,
                                               {ssh_profile("a", 22), testing::local_profile("admin", "pw")}, {},
                                               c.limits);
    const std::string text = error_of(failed);
    // Only the beginning is compared, because the words after it may come from the HTTP or JSON
    // library.
    EXPECT_TRUE(text.starts_with(prefix)) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_EQ(text.find(kToken), std::string::npos);
    // Keeps a body out of the error text: the endless one is cut off at 262144 bytes, and quoting
    // it would break this bound.
    EXPECT_LT(text.size(), 1000u);
  }
}

TEST(SshHostAnswers, SameOriginRedirectsAreFollowed) {
  // The run logs its checks to desktop.log: under a HOME of the test's own.
  testing::TempHome home;
  // The Location has no host, so it resolves to the service's own origin. The writes and checks
  // are not redirected and fall through to the plain service.
  FakeService service([](const FakeRequest& r) {
    if (r.path() == kHosts && r.method == "GET") {
      FakeAnswer moved = FakeAnswer::json(302, "");
      moved.headers = {{"Location", "/moved/list"}};
      return moved;
    }
    if (r.path() == "/moved/list") return FakeAnswer::json(200, "[]");
    // A new plain service is built for every request, so its id count starts again each time. That
    // does no harm while the run creates a single machine.
    return plain_service("[]")(r);
  });
  auto summary = push_ssh_profiles_to_service(service.base_url(), kToken, {ssh_profile("a", 22)}, {}, quick_limits());
  ASSERT_TRUE(summary) << error_of(summary);
  // One request means that the redirect was followed within the first attempt, and that the token
  // header was sent again to the new path.
  const auto moved = service.requests_to("/moved/list");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].header("X-Orvane-Desktop-Token"), kToken);
}

TEST(SshHostAnswers, CreateAndUpdateFailuresEndTheRun) {
  struct Case {
    const char* what;
    // An empty result leaves the request to the plain service, so a case spells out just the one
    // answer that goes wrong.
    std::function<std::optional<FakeAnswer>(const FakeRequest&)> override_answer;
    std::string error;
    size_t checks;  // made before the run ended
  };
  const std::string url_of_b = std::string(kHosts) + "/mb?desktop_token=%3Credacted%3E";
  // The check counts follow from the order of the profiles a, b, c, d. When the update of b fails,
  // only a has been checked; when the create of c fails, a and b have. An unreadable answer to a
  // create ends the run even though its status was 201, because without the id there is nothing to
  // check.
  const Case cases[] = {
      {"update of the second fails",
       [](const FakeRequest& r) -> std::optional<FakeAnswer> {
         if (r.method == "PATCH" && r.path().ends_with("/mb")) return FakeAnswer::json(500, "{}");
         return std::nullopt;
       },
       "更新 SSH 机器 b 失败: 请求 Orvane SSH 机器失败: HTTP 500 for url (BASE" + url_of_b + ")", 1},
      {"create answer unreadable",
       [](const FakeRequest& r) -> std::optional<FakeAnswer> {
         if (r.method == "POST" && r.path() == kHosts) return FakeAnswer::json(201, R"({"name":"no id"})");
         return std::nullopt;
       },
       "解析新建 SSH 机器 c 失败: error decoding response body: missing field `id`", 2},
      {"create refused",
       [](const FakeRequest& r) -> std::optional<FakeAnswer> {
         if (r.method == "POST" && r.path() == kHosts) return FakeAnswer::json(403, "{}");
         return std::nullopt;
       },
       "创建 SSH 机器 c 失败: 请求 Orvane SSH 机器失败: HTTP 403 for url (BASE" + std::string(kHosts) +
           "?desktop_token=%3Credacted%3E)",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    // The list knows a and b but not c and d, so the first two profiles are updated and the third
    // is the first to be created.
    auto inner = plain_service(R"([{"id":"ma","hostname":"a","username":"u"},{"id":"mb","hostname":"b","username":"u"}])");
    // The argument of value_or is evaluated for every request, so the plain service counts a
    // create even where the override wins. No case here gets as far as reading one of its ids.
    FakeService service([&](const FakeRequest& r) { return c.override_answer(r).value_or(inner(r)); });
    std::string want = c.error;
    if (const size_t at = want.find("BASE"); at != std::string::npos) want.replace(at, 4, service.base_url());
    auto failed = push_ssh_profiles_to_service(
        service.base_url(), kToken,
        {ssh_profile("a", 22, "u", "a"), ssh_profile("b", 22, "u", "b"), ssh_profile("c", 22, "u", "c"),
         ssh_profile("d", 22, "u", "d")},
        {}, quick_limits());
    EXPECT_EQ(error_of(failed), want);
    size_t checks = 0;
    for (const auto& r : service.requests()) checks += r.path().ends_with("/check") ? 1 : 0;
    EXPECT_EQ(checks, c.checks);
    // The profile after the failing one is never sent.
    for (const auto& r : service.requests()) EXPECT_EQ(r.body.find(R"("hostname":"d")"), std::string::npos);
  }
}

TEST(SshHostAnswers, FailedChecksCountAsUnreachableAndTheRunGoesOn) {
  struct Case {
    const char* what;
    FakeAnswer check;
    std::string line;  // in desktop.log, for the machine "a"
    SyncLimits limits = quick_limits();
  };
  // The list is empty and "a" comes first, so its machine is "new-1" and this is the address of
  // its check.
  const std::string check_url = "BASE" + std::string(kHosts) + "/new-1/check?desktop_token=%3Credacted%3E";
  // Two kinds of line are told apart. "检测失败" means that the service answered and the machine is
  // not reachable; "检测异常" means that the check itself went wrong through a status, an unreadable
  // answer or a time-out. Both count as unreachable.
  const Case cases[] = {
      {"negative", FakeAnswer::json(200, R"({"reachable":false})"), "SSH 机器 a 检测失败: 无法连接"},
      {"negative with message", FakeAnswer::json(200, R"({"reachable":false,"message":"No route","error":"x"})"),
       "SSH 机器 a 检测失败: No route"},
      {"status 500", FakeAnswer::json(500, "{}"),
       "SSH 机器 a 检测异常: 检测 SSH 机器 a 失败: HTTP 500 for url (" + check_url + ")"},
      {"unreadable", FakeAnswer::json(200, R"({"reachable":"yes"})"),
       "SSH 机器 a 检测异常: 解析 SSH 机器 a 检测结果失败: error decoding response body: invalid type: string "
       "\"yes\", expected a boolean"},
      // The check of "b" that follows gets the same time-out and must be answered within it.
      {"silent", FakeAnswer::stall(),
       "SSH 机器 a 检测异常: 检测 SSH 机器 a 失败: error sending request for url (" + check_url + "): ",
       stall_limits()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempHome home;
    // Only the machine of "a" gets the answer of the case. "b" is reachable, which shows that the
    // run went on after the first check.
    FakeService service(plain_service("[]", [&](const FakeRequest& r) {
      return r.path().find("/new-1/") != std::string::npos ? c.check : FakeAnswer::json(200, R"({"reachable":true})");
    }));
    std::string want = c.line;
    // Replaces until no "BASE" is left, so it relies on the service's address not containing that
    // word.
    for (size_t at; (at = want.find("BASE")) != std::string::npos;) want.replace(at, 4, service.base_url());
    auto summary = push_ssh_profiles_to_service(service.base_url(), kToken,
                                                {ssh_profile("a", 22, "u", "a"), ssh_profile("b", 22, "u", "b")}, {},
                                                c.limits);
    ASSERT_TRUE(summary) << error_of(summary);
    // Both profiles are synced although one check failed: the write counts towards the first
    // number, the check towards the other two.
    EXPECT_EQ(*summary, (SshProfileSyncSummary{2, 1, 1}));
    const auto log = testing::log_messages(home);
    // One line for each check and nothing more. This function returns its summary to the caller
    // and does not log it.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(log[0].starts_with(want)) << log[0];
    EXPECT_EQ(log[1], "SSH 机器 b 检测成功");
  }
}

TEST(SshHostAnswers, StopEndsARunWaitingOnASilentService) {
  testing::TempHome home;
  FakeService service([](const FakeRequest&) { return FakeAnswer::stall(); });
  // A source of its own, because the lambda takes no token from the jthread; stopping the thread
  // object would not reach the run.
  std::stop_source stop;
  // Starts as a success, so a run that returned without an error would show up as "ok" in the last
  // comparison.
  std::expected<SshProfileSyncSummary, DesktopError> outcome = SshProfileSyncSummary{};
  // The product's bounds: without the stop this run would wait minutes.
  std::jthread run([&] {
    outcome = push_ssh_profiles_to_service(service.base_url(), kToken, {ssh_profile("a", 22)}, stop.get_token());
  });
  // Stopping before the request is out would test a run that never started to wait.
  testing::wait_until([&] { return !service.requests().empty(); });
  ASSERT_EQ(service.requests().size(), 1u);
  const auto asked = std::chrono::steady_clock::now();
  stop.request_stop();
  // The thread writes `outcome`, so it may be read only after the join.
  run.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(error_of(outcome), stopped_error().text());
}

TEST(SshHostAnswers, ShutdownEndsTheCommandAndTheBackgroundRunWithoutAReport) {
  testing::SyncRig rig;
  FakeService service([](const FakeRequest&) { return FakeAnswer::stall(); });
  // Puts a background run on the silent service first; the command below adds a second run, so
  // that one shutdown has to end both.
  launch_ssh_profile_sync_task(rig.host(), rig.program().state().workers.threads, service.base_url() + "/",
                               {ssh_profile("a", 22)});
  std::promise<Reply> answer;
  auto future = answer.get_future();
  Call call;
  call.name = "sync_orvane_ssh_profiles";
  call.payload = Json{{"baseUrl", service.base_url()},
                      {"profiles", Json::array({testing::profile_json(ssh_profile("b", 22))})}};
  // The promise is captured by reference and must outlive the call. A second reply would make
  // set_value throw, so this also relies on the call being answered once.
  call.respond = [&answer](Reply r) { answer.set_value(std::move(r)); };
  ASSERT_TRUE(rig.program().dispatcher().dispatch_command(std::move(call)));
  // One request from each run shows that both are waiting on the service when the shutdown begins.
  testing::wait_until([&] { return service.requests().size() >= 2; });
  ASSERT_EQ(service.requests().size(), 2u);

  EXPECT_TRUE(rig.program().shutdown());
  // A wait of zero: the command must have been answered by the time shutdown returns, not some
  // time after.
  ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
  Reply reply = future.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "同步 SSH 机器任务执行失败: the program is shutting down");
  // Being stopped is not reported as a failed sync, neither to the window as an event nor in the
  // log.
  EXPECT_TRUE(testing::event_lines(rig.host()).empty());
  for (const auto& line : rig.log()) EXPECT_FALSE(line.starts_with("同步 SSH 机器失败")) << line;
}

}  // namespace
}  // namespace orvane::sync
