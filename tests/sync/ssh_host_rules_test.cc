// The pure rules of the SSH host list sync: selection, match keys, the host
// payload, the login credentials, the check detail, the session cookie, and
// reading the service's records.
#include "sync/ssh_host_rules.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "sync/service_client.h"
#include "sync/ssh_host_records.h"
#include "util/json_decode.h"

namespace orvane::sync {
namespace {

// The order is host, user, port, unlike ssh_profile in the service tests, which takes the port
// second. Passing std::nullopt as kind gives a profile that does not say what it is, which is
// different from leaving the default "ssh".
DesktopSshProfile profile(std::string host, std::string user = "alice", uint16_t port = 22,
                          std::optional<std::string> kind = "ssh", std::optional<std::string> name = std::nullopt) {
  DesktopSshProfile p;
  p.name = std::move(name);
  p.kind = std::move(kind);
  p.config.host = std::move(host);
  p.config.username = std::move(user);
  p.config.port = port;
  p.config.install_root = "~/orvane";
  return p;
}

TEST(SshHostRules, SelectionKeepsSshProfilesWithAHostInOrder) {
  std::vector<DesktopSshProfile> profiles = {
      profile("a.example"),
      profile("local.example", "u", 22, "local"),
      profile(" \t "),
      profile("b.example", "u", 22, std::nullopt),
      profile("c.example", "u", 22, "Local"),  // the kind is compared exactly
      profile("\u3000"),                        // an ideographic space is blank too
  };
  std::vector<std::string> hosts;
  // The selection yields pointers to profiles, not copies, so `profiles` has to stay alive and
  // unchanged while they are used.
  for (const auto* p : select_syncable_profiles(profiles)) hosts.push_back(p->config.host);
  // Three of the six remain. "local" is dropped for its kind and two entries for a blank host,
  // while a missing kind passes as SSH.
  EXPECT_EQ(hosts, (std::vector<std::string>{"a.example", "b.example", "c.example"}));
}

TEST(SshHostRules, MatchKeysIgnoreCaseAndBlanksAndDefaultTheirParts) {
  // Fixes the fallback user, so the expected keys do not depend on the account that runs the
  // tests.
  testing::ScopedEnv user("USER", "deploy");
  struct Case {
    const char* what;
    OrvaneSshHost host;
    DesktopSshProfile profile;
    bool match;
  };
  // A missing user is filled in on one side only. A blank user in a profile becomes $USER and so
  // matches a machine of "deploy", but a machine without a user does not match even a profile that
  // is blank too. A missing port, on the machine's side, is read as 22.
  const Case cases[] = {
      {"case and blanks", {"1", " Web.EXAMPLE ", "Alice ", 2222}, profile("web.example\t", " ALICE", 2222), true},
      {"non-ASCII letters", {"1", "ÄPFEL.example", "ÉMILE", 22}, profile("äpfel.example", "émile"), true},
      {"port absent is 22", {"1", "h", "alice", std::nullopt}, profile("h", "alice", 22), true},
      {"port absent is not 2222", {"1", "h", "alice", std::nullopt}, profile("h", "alice", 2222), false},
      {"profile without user is $USER", {"1", "h", "deploy", 22}, profile("h", "  "), true},
      {"machine without user", {"1", "h", std::nullopt, 22}, profile("h", ""), false},
      {"other host", {"1", "h1", "alice", 22}, profile("h2"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A profile belongs to a machine exactly when the two keys are equal, so the false cases
    // matter too: a match there would make the sync overwrite a machine that is not the profile's.
    EXPECT_EQ(ssh_host_match_key(c.host) == profile_match_key(c.profile), c.match)
        << ssh_host_match_key(c.host) << " vs " << profile_match_key(c.profile);
  }
  // The parts are trimmed, lowered and joined by line feeds in the order host, user, port.
  EXPECT_EQ(ssh_host_match_key({"1", " Web.EXAMPLE ", "Alice", std::nullopt}), "web.example\nalice\n22");
  // Lowering covers accented Latin and Greek letters, leaves "ß" as it is, and passes on a byte
  // that is not valid UTF-8 instead of failing or dropping it.
  EXPECT_EQ(lower_unicode("ÀÉÎ-Straße-ΑΒΓ-\xff"), "àéî-straße-αβγ-\xff");
}

TEST(SshHostRules, PayloadCarriesTheProfileInSortedKeys) {
  testing::ScopedEnv user("USER", "deploy");
  struct Case {
    const char* what;
    DesktopSshProfile profile;
    std::string json;
  };
  // Sets both secrets, also to nothing, so that a case can tell an absent value from a blank one.
  auto with = [](DesktopSshProfile p, std::optional<std::string> password, std::optional<std::string> key) {
    p.config.password = std::move(password);
    p.config.private_key = std::move(key);
    return p;
  };
  // A private key decides for "key" even when there is a password, and the password is still sent.
  // Blank values count as absent: the password field disappears and key_path falls back to its
  // default. In the last case the username is filled from $USER but the name is not built from it,
  // so it stays "h" and does not become "deploy@h".
  const Case cases[] = {
      {"password, no key",
       with(profile(" h.example ", " bob ", 2200), " s3cret ", std::nullopt),
       R"({"auth_type":"password","hostname":"h.example","key_path":"~/.ssh/id_rsa","name":"bob@h.example",)"
       R"("password":"s3cret","port":2200,"proxy_jump":"","username":"bob"})"},
      {"password and key",
       with(profile("h", "bob", 22, "ssh", " Build box "), "pw", " ~/.ssh/id_ed25519 "),
       R"({"auth_type":"key","hostname":"h","key_path":"~/.ssh/id_ed25519","name":"Build box","password":"pw",)"
       R"("port":22,"proxy_jump":"","username":"bob"})"},
      {"blank password and key, no user",
       with(profile("h", " ", 22, "ssh", "  "), "  ", "  "),
       R"({"auth_type":"key","hostname":"h","key_path":"~/.ssh/id_rsa","name":"h","port":22,"proxy_jump":"",)"
       R"("username":"deploy"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The text is compared, not the parsed value, so the order of the keys is part of the check.
    EXPECT_EQ(ssh_host_payload(c.profile).dump(), c.json);
  }
}

TEST(SshHostRules, LoginUsesTheLocalProfileElseTheFirst) {
  // Takes the profile by value, so each case changes a copy of its own.
  auto login = [](DesktopSshProfile p, std::optional<std::string> user, std::optional<std::string> password) {
    p.config.auth_username = std::move(user);
    p.config.auth_password = std::move(password);
    return p;
  };
  struct Case {
    const char* what;
    std::vector<DesktopSshProfile> profiles;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // The profile is chosen first and its credentials are looked at afterwards. If the chosen one
  // lacks a user or a password the result is empty, even where the next profile has "x" and "y".
  // The user name is trimmed, but the password " pw " keeps its blanks, unlike the SSH password in
  // the payload.
  const Case cases[] = {
      {"local profile wins", {login(profile("a"), "first", "1"), login(profile("l", "u", 22, "local"), " me ", " pw ")},
       std::pair<std::string, std::string>{"me", " pw "}},
      {"else the first", {login(profile("a"), "first", "1"), login(profile("b"), "second", "2")},
       std::pair<std::string, std::string>{"first", "1"}},
      {"the chosen one has no password", {login(profile("a"), "first", std::nullopt), login(profile("b"), "x", "y")},
       std::nullopt},
      {"blank user", {login(profile("l", "u", 22, "local"), "  ", "pw"), login(profile("b"), "x", "y")}, std::nullopt},
      {"empty password", {login(profile("a"), "u", "")}, std::nullopt},
      {"no profiles", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = login_credentials(c.profiles);
    // Must be fatal: going on after a mismatch would read an empty optional below.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->username, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
}

TEST(SshHostRules, CheckDetailPrefersTheMessage) {
  struct Case {
    OrvaneSshHostStatus status;
    std::string detail;
  };
  // The fields are reachable, message and error. The error is used only when the message is
  // absent; whichever text is picked, a blank one gives way to the default.
  const Case cases[] = {
      {{false, "timed out", "refused"}, "timed out"},
      {{false, std::nullopt, "refused"}, "refused"},
      {{false, "  ", "refused"}, "无法连接"},  // a blank message is not passed over
      {{false, std::nullopt, std::nullopt}, "无法连接"},
      {{std::nullopt, std::nullopt, " "}, "无法连接"},
  };
  for (const auto& c : cases) EXPECT_EQ(check_detail(c.status), c.detail);
}

TEST(SshHostRules, SessionCookieIsTheFirstCleanOrvaneAuthPair) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> cookie;
  };
  // The header name is compared without regard to case, and the first usable pair wins, so x1 is
  // taken and x2 is not. The pair has to stand before the first semicolon, because what follows
  // are attributes of another cookie. A value with bytes outside ASCII is passed over and the
  // search goes on.
  const Case cases[] = {
      {"attributes dropped", {{"Set-Cookie", "orvane_auth=abc; Path=/; HttpOnly"}}, "orvane_auth=abc"},
      {"other cookies first",
       {{"set-cookie", "theme=dark"}, {"SET-COOKIE", " orvane_auth=x1 ;Secure"}, {"Set-Cookie", "orvane_auth=x2"}},
       "orvane_auth=x1"},
      {"non-ASCII value skipped", {{"Set-Cookie", "orvane_auth=\xc3\xa9"}, {"Set-Cookie", "orvane_auth=ok"}},
       "orvane_auth=ok"},
      {"only in the attributes", {{"Set-Cookie", "sid=1; orvane_auth=x"}}, std::nullopt},
      {"not a Set-Cookie header", {{"X-Set-Cookie", "orvane_auth=x"}}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::ResponseHead head;
    head.headers = c.headers;
    // The result is the whole name=value pair, ready to be sent as a Cookie header.
    EXPECT_EQ(session_cookie(head), c.cookie);
  }
}

TEST(SshHostRules, ShownUrlsNeverHoldTheToken) {
  const std::string token = "Tok3n-of-the-desktop_0123456789abcdefghijklmn";
  struct Case {
    std::string base;
    std::string shown;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9/api/orvane/settings/ssh_hosts/m1/check?desktop_token=%3Credacted%3E"},
      // A fragment hides the query from the URL reader; the token goes all the same.
      {"http://h/#x", "http://h/#x/api/orvane/settings/ssh_hosts/m1/check?desktop_token=<redacted>"},
  };
  for (const auto& c : cases) {
    // The client is used here just to build and show addresses, so no service has to listen at
    // these bases.
    ServiceClient client(c.base, token, {}, {});
    // check_url builds the address with the token in it, and shown_url makes the form for
    // messages. In an ordinary query the marker appears percent-encoded; behind a fragment it is
    // put in as plain text, hence the two spellings.
    EXPECT_EQ(client.shown_url(client.check_url("m1")), c.shown);
  }
}

TEST(SshHostRecords, ReadingRulesAndTheirErrorTexts) {
  // A null hostname reads the same as a missing one, and an unknown field such as "extra" is
  // ignored, so records may carry more than the sync knows.
  auto host = decode_json<OrvaneSshHost>(Json::parse(R"({"id":"h1","hostname":null,"port":2222,"extra":[1]})"));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->id, "h1");
  EXPECT_FALSE(host->hostname);
  EXPECT_EQ(host->port, 2222);

  struct Case {
    const char* what;
    std::string json;
    std::string error;
  };
  // 70000 is above 65535, the largest port, and must be refused rather than wrapped around to
  // 4464.
  const Case cases[] = {
      {"numeric id", R"([{"id":7}])", "invalid type: integer `7`, expected a string"},
      {"port out of range", R"([{"id":"a","port":70000}])", "invalid value: integer `70000`, expected u16"},
      {"not an array", R"({"hosts":[]})", "invalid type: map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_json<std::vector<OrvaneSshHost>>(Json::parse(c.json));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
  }
  // A profile may leave out its kind, but not its config.
  auto profile_error = decode_json<DesktopSshProfile>(Json::parse(R"({"name":"x"})"));
  ASSERT_FALSE(profile_error);
  EXPECT_EQ(profile_error.error(), "missing field `config`");
  // Json("x") is a JSON string value and not text to be parsed, so the input is well formed but of
  // the wrong type.
  auto not_a_record = decode_json<DesktopSshProfile>(Json("x"));
  ASSERT_FALSE(not_a_record);
  EXPECT_EQ(not_a_record.error(), "invalid type: string \"x\", expected struct DesktopSshProfile");
  // The keys keep the order of the fields; sorted like those of the host payload, "reachable"
  // would come first.
  EXPECT_EQ(summary_to_json({3, 2, 1}).dump(), R"({"synced":3,"reachable":2,"unreachable":1})");
}

}  // namespace
}  // namespace orvane::sync
