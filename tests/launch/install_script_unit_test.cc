// The install-script pieces that need no server: which output lines are
// shown and how chunks become lines, the wrapper's end report, the command
// line and what stays off it, and the wrapper itself run by a local bash.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "launch/end_report.h"
#include "launch/install_command.h"
#include "launch/install_output.h"
#include "launch/texts.h"
#include "launch/remote_rig.h"
#include "lib/headless_host.h"
#include "ssh/remote_command.h"
#include "util/json.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing::progress_lines;

std::string shown(std::string_view line) { return std::string(texts::kRemoteInstallPrefix) + std::string(line); }

TEST(ClassifyInstallOutput, ShowsTaggedLinesAndKnownFragmentsOnly) {
  struct Case {
    const char* line;
    bool shown;
  };
  const Case cases[] = {
      {"Collecting numpy", true},
      {"  [install] done \r", true},
      {"[install]", true},
      {"collecting foo", false},
      {"[INSTALL] x", false},
      {"Collecting", false},  // the fragment carries a trailing blank
      {"0 failed, 3 passed", true},
      {"Installing collected packages: a, b", true},
      {"Successfully installed a-1", true},
      {"ERROR: no", true},
      {"WARNING: maybe", true},
      {"service started", true},
      {"service did not become healthy", true},
      {"plain chatter", false},
      {"   ", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(classify_install_output(c.line), c.shown);
  }
}

TEST(InstallOutputLines, SplitsChunksIntoShownLines) {
  HeadlessHost host;
  const auto t0 = Clock::now();
  InstallOutputLines lines(host, texts::kRemoteInstallPrefix, {}, t0);
  lines.feed("Collecting numpy\n  [install] do", t0);
  lines.feed("ne  \r\nchatter\nERROR: x", t0 + 1s);
  EXPECT_EQ(progress_lines(host), (std::vector<std::string>{shown("Collecting numpy"), shown("[install] done")}));
  EXPECT_EQ(lines.pending(), "ERROR: x");
  lines.finish();
  EXPECT_EQ(progress_lines(host).back(), shown("ERROR: x"));
}

TEST(InstallOutputLines, AnUnfinishedLineIsShownOnlyAfterFiveQuietSeconds) {
  HeadlessHost host;
  const auto t0 = Clock::now();
  InstallOutputLines lines(host, texts::kRemoteInstallPrefix, {}, t0);
  lines.feed("Collecting x", t0 + 1s);
  EXPECT_TRUE(progress_lines(host).empty());
  lines.feed(" ", t0 + 4999ms);
  EXPECT_TRUE(progress_lines(host).empty());
  lines.feed("y", t0 + 5s);
  EXPECT_EQ(progress_lines(host), std::vector<std::string>{shown("Collecting x y")});
  // Still pending: shown again at its line feed.
  lines.feed("\n", t0 + 6s);
  EXPECT_EQ(progress_lines(host).size(), 2u);
  EXPECT_EQ(lines.pending(), "");
}

TEST(InstallOutputLines, TheLastUnterminatedLineIsShownWhateverItSays) {
  HeadlessHost host;
  InstallOutputLines lines(host, texts::kRemoteInstallPrefix, {});
  lines.feed("chatter\nDone");
  lines.finish();
  EXPECT_EQ(progress_lines(host), std::vector<std::string>{shown("Done")});
}

TEST(InstallOutputLines, InvalidUtf8IsReplacedInShownLines) {
  HeadlessHost host;
  InstallOutputLines lines(host, texts::kRemoteInstallPrefix, {});
  // "ü" split across two reads waits for its second byte and shows whole;
  // a byte that begins no character is replaced at once.
  lines.feed("[install] \xc3");
  lines.feed("\xbc \xff\n");
  ASSERT_EQ(progress_lines(host).size(), 1u);
  EXPECT_EQ(progress_lines(host)[0], shown("[install] \xc3\xbc \xef\xbf\xbd"));
  EXPECT_EQ(lines.output(), "[install] \xc3\xbc \xef\xbf\xbd\n");
}

// The run's secrets never reach a shown line: not when a quiet unfinished
// line ends inside one (its rest still on the way), nor when one ends in the
// white space a shown line is trimmed of, nor when one holds a line feed.
TEST(InstallOutputLines, SecretsAreBlankedInUnfinishedTrimmedAndSplitLines) {
  HeadlessHost host;
  const auto t0 = Clock::now();
  const std::string token = "Zk3_q-9aTTx0bVw1ZpQy7RrLmN2oP4sUvW6xY8zA1bC";
  const std::vector<std::string> secrets = {token, "hunter2 ", "two\nlines"};
  InstallOutputLines lines(host, texts::kRemoteInstallPrefix, secrets, t0);
  lines.feed("ERROR: bad token " + token.substr(0, 12), t0 + 5s);
  lines.feed(token.substr(12) + "\nERROR: bad password hunter2 \nERROR: bad two\n", t0 + 6s);
  lines.feed("lines\nERROR: two\n", t0 + 7s);
  lines.feed("ends\n", t0 + 8s);
  lines.feed("ERROR: two\n", t0 + 9s);
  lines.finish();
  EXPECT_EQ(progress_lines(host),
            (std::vector<std::string>{shown("ERROR: bad token <redacted>"), shown("ERROR: bad token <redacted>"),
                                      shown("ERROR: bad password <redacted>"), shown("ERROR: bad <redacted>"),
                                      shown("ERROR: two"), shown("ERROR: two")}));
}

// Reads of the two streams interleave anywhere: a script writes
// token-dense standard output while another thread of it warns on standard
// error. A read of one between two reads of the other splits no secret of
// either, in the shown lines (unfinished ones too) or in the output.
TEST(InstallOutputLines, AReadOfOneStreamBetweenTwoOfTheOtherSplitsNoSecret) {
  using S = InstallOutputLines::Stream;
  HeadlessHost host;
  const auto t0 = Clock::now();
  const std::string token = "Zx8_token-of-the-desktop-0123456789abcdefghi";
  const std::vector<std::string> secrets = {token};
  InstallOutputLines lines(host, texts::kRemoteInstallPrefix, secrets, t0);
  lines.feed(S::kOutput, "[install] tok=" + token.substr(0, 14), t0);
  lines.feed(S::kError, "WARNING: w1\nWARNING: w2", t0 + 1s);
  lines.feed(S::kError, "!", t0 + 6s);
  lines.feed(S::kOutput, token.substr(14, 6), t0 + 11s);
  lines.feed(S::kError, "\n", t0 + 12s);
  lines.feed(S::kOutput, token.substr(20) + " ok\n", t0 + 13s);
  lines.finish();
  EXPECT_EQ(progress_lines(host),
            (std::vector<std::string>{shown("WARNING: w1"), shown("WARNING: w2!"), shown("[install] tok=<redacted>"),
                                      shown("WARNING: w2!"), shown("[install] tok=<redacted> ok")}));
  EXPECT_EQ(lines.output(), "WARNING: w1\nWARNING: w2!\n[install] tok=<redacted> ok\n");
}

// At the end, each stream's unfinished last line is shown, the older one
// first, and the output keeps them on lines of their own.
TEST(InstallOutputLines, TheUnfinishedLastLinesOfBothStreamsStayApart) {
  using S = InstallOutputLines::Stream;
  HeadlessHost host;
  InstallOutputLines lines(host, texts::kRemoteInstallPrefix, {});
  lines.feed(S::kError, "warn");
  lines.feed(S::kOutput, "[install] a\nDone");
  lines.finish();
  EXPECT_EQ(progress_lines(host), (std::vector<std::string>{shown("[install] a"), shown("warn"), shown("Done")}));
  EXPECT_EQ(lines.output(), "[install] a\nwarn\nDone");
}

// The run's own secrets are blanked before the URL rule re-encodes a query,
// which turned a JSON-escaped "\u00e9" into "%5Cu00e9", a spelling no longer
// found. And a URL that a blanked secret stands in stays one URL: the URL
// rule still redacts what the run does not know after it, though the secret
// held a blank.
TEST(InstallOutputLines, KnownSecretsAreBlankedBeforeTheUrlRuleReencodesAQuery) {
  const std::string token = "Zx8_token-of-the-desktop-0123456789abcdefghi";
  const std::vector<std::string> secrets = {token, "w\xc3\xa9" "b-39255-8193-pw", "pw with blank"};
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {R"(ERROR: {"url": "http://127.0.0.1:8765/login?desktop_token=)" + token +
           R"(&password=w\u00e9b-39255-8193-pw"})",
       R"(ERROR: {"url": "http://127.0.0.1:8765/login?desktop_token=%3Credacted%3E&password=<redacted>"})"},
      {"ERROR: http://h/x?password=pw with blank&ticket=not-the-runs",
       "ERROR: http://h/x?password=<redacted>&ticket=%3Credacted%3E"},
      {"ERROR: http://h/x?q=" + token + "&next=%2Fhome", "ERROR: http://h/x?q=<redacted>&next=%2Fhome"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HeadlessHost host;
    InstallOutputLines lines(host, texts::kRemoteInstallPrefix, secrets);
    lines.feed(c.line + "\n");
    lines.finish();
    EXPECT_EQ(progress_lines(host), std::vector<std::string>{shown(c.want)});
    EXPECT_EQ(lines.output(), c.want + "\n");
    EXPECT_EQ(install_output_text(c.line, secrets), c.want);
  }
}

// A line still unfinished after 5 s of quiet is shown; when it ends inside
// an escape that may spell the next character of a secret, the beginning of
// the secret is blanked with it. A twin whose escape spells something else
// shows as it is.
TEST(InstallOutputLines, AnUnfinishedLineEndingInsideAnEscapeOfASecretShowsNoneOfIt) {
  struct Case {
    std::string secret;
    std::string unfinished;
    std::string rest;
    std::string want;      // after "ERROR: pw "
    std::string complete;  // the line once its rest is there
  };
  const Case cases[] = {
      {"hunter2 ", "hunter2%2", "0\n", "<redacted>", "<redacted>"},
      {"s3c\xc3\xa9t", R"(s3c\u00)", "e9t\n", "<redacted>", "<redacted>"},
      {"ab\ncd", R"(ab\)", "ncd\n", "<redacted>", "<redacted>"},
      {"k\xf0\x9f\x98\x80y", R"(k\ud83d)", "\\ude00y\n", "<redacted>", "<redacted>"},
      {"hunter2 ", "hunter2%3", "0\n", "hunter2%3", "hunter2%30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unfinished);
    HeadlessHost host;
    const auto t0 = Clock::now();
    const std::vector<std::string> secrets = {c.secret};
    InstallOutputLines lines(host, texts::kRemoteInstallPrefix, secrets, t0);
    lines.feed("ERROR: pw " + c.unfinished, t0 + 5s);
    ASSERT_EQ(progress_lines(host), std::vector<std::string>{shown("ERROR: pw " + c.want)});
    lines.feed(c.rest, t0 + 6s);
    EXPECT_EQ(progress_lines(host).back(), shown("ERROR: pw " + c.complete));
  }
}

// A password may hold line feeds, even begin with one: a line feed that may
// be a secret's ends no line until the rest tells, also when a read ends
// inside the escape after it. The twin: a line feed that turns out to be
// none of a secret ends its line.
TEST(InstallOutputLines, ALineFeedThatMayBelongToASecretEndsNoLine) {
  struct Case {
    const char* name;
    std::string secret;
    std::vector<std::string> reads;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"secret begins with a line feed", "\nsecret-pw", {"ERROR: a", "\nsecret-pw", " failed\n"},
       {"ERROR: a<redacted> failed"}},
      {"read ends after that line feed", "\nsecret-pw", {"ERROR: a\n", "secret-pw failed\n"},
       {"ERROR: a<redacted> failed"}},
      {"read ends in an escape after a line feed", "ab\ncd-pw", {"ERROR: ab\n\\u00", "63d-pw failed\n"},
       {"ERROR: <redacted> failed"}},
      {"no secret after all", "\nsecret-pw", {"ERROR: a\n", "[install] b\n"}, {"ERROR: a", "[install] b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessHost host;
    const std::vector<std::string> secrets = {c.secret};
    InstallOutputLines lines(host, texts::kRemoteInstallPrefix, secrets);
    for (const auto& read : c.reads) lines.feed(read);
    lines.finish();
    std::vector<std::string> want;
    for (const auto& line : c.shown) want.push_back(shown(line));
    EXPECT_EQ(progress_lines(host), want);
  }
}

TEST(EndReport, SeparatesTheReportFromTheScriptOutputAcrossChunks) {
  const std::string nonce = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::vector<std::string> chunks;
    std::string output;
    std::optional<int> status;
  };
  const Case cases[] = {
      {{"Done" + nonce + " 0\n"}, "Done", 0},
      {{"a\n", "0123", "456789abcdef0123456789abcdef 3", "\n"}, "a\n", 3},
      {{"x0123456789abcdef0123456789abcdeX\n"}, "x0123456789abcdef0123456789abcdeX\n", std::nullopt},
      {{"tail 0123"}, "tail 0123", std::nullopt},  // held back, then flushed
      {{nonce + " 7\nlater output of a service\n"}, "", 7},
      {{nonce + " x\n"}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunks.front());
    EndReport report(nonce);
    std::string out;
    for (const auto& chunk : c.chunks) out += report.feed(chunk);
    out += report.flush();
    EXPECT_EQ(out, c.output);
    EXPECT_EQ(report.status(), c.status);
  }
}

const std::string kToken = "tok-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-abc";

InstallCommand legacy_values() {
  InstallCommand v;
  v.install_root = "  /srv/app/ ";
  v.port = 8765;
  v.desktop_token = kToken;
  v.script_dir = "/srv/app/releases/current";
  return v;
}

TEST(BuildInstallCommand, PublicValuesStandInFrontOfTheWrapperAndSecretsGoToItsInput) {
  auto r = build_install_command(legacy_values());
  ASSERT_TRUE(r.has_value());
  const std::string prefix =
      "ORVANE_DEV_INSTALL_ROOT='/srv/app/' ORVANE_DEV_PORT=8765 ORVANE_DEV_HOST=127.0.0.1 ORVANE_DEV_RESTART=1 "
      "ORVANE_AUTH_COOKIE_SAMESITE=lax ORVANE_DEV_DESKTOP_RUNTIME_MARKER='cookie-samesite-lax-v1' bash -c ";
  EXPECT_TRUE(r->command.starts_with(prefix)) << r->command;
  EXPECT_TRUE(r->command.ends_with(" '/srv/app/releases/current'/orvane_dev/scripts/install_remote.sh"))
      << r->command;
  EXPECT_EQ(r->command.find(kToken), std::string::npos);
  EXPECT_EQ(r->secrets, kToken + std::string(1, '\0'));
}

TEST(BuildInstallCommand, SplitAndLoginValues) {
  RemoteConfig cfg;
  cfg.auth_username = "  alice ";
  cfg.auth_password = " p'w\"$(x) \n";
  auto values = legacy_values();
  values.login = install_login(cfg);
  ASSERT_TRUE(values.login.has_value());
  EXPECT_EQ(values.login->user, "alice");
  values.split = SplitInstallValues{"/srv/app/runtime/abc", "app-sha", "rt-sha", ""};
  values.script_dir = "/home/o'neil/x";
  auto r = build_install_command(values);
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->command.find(" ORVANE_DEV_RUNTIME_ROOT='/srv/app/runtime/abc' ORVANE_DEV_APP_SHA='app-sha' "
                            "ORVANE_DEV_RUNTIME_SHA='rt-sha' ORVANE_DEV_REQUIREMENTS_SHA='' bash -c "),
            std::string::npos)
      << r->command;
  EXPECT_TRUE(r->command.ends_with(" '/home/o'\"'\"'neil/x'/orvane_dev/scripts/install_remote.sh")) << r->command;
  for (const std::string& secret : {std::string("p'w"), values.login->hash, kToken}) {
    EXPECT_EQ(r->command.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(r->command.find("ORVANE_AUTH_USER="), std::string::npos) << "the login part travels on the input";
  const std::string nul(1, '\0');
  EXPECT_EQ(r->secrets, kToken + nul + "alice" + nul + *cfg.auth_password + nul + values.login->hash + nul);
}

TEST(BuildInstallCommand, NoLoginPartWithoutACompleteWebLogin) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
  };
  const Case cases[] = {{"alice", ""}, {"   ", "pw"}, {std::nullopt, "pw"}, {"alice", std::nullopt}};
  for (const auto& c : cases) {
    RemoteConfig cfg;
    cfg.auth_username = c.user;
    cfg.auth_password = c.password;
    EXPECT_FALSE(install_login(cfg).has_value());
  }
}

TEST(BuildInstallCommand, ASecretWithANulByteIsRefused) {
  auto values = legacy_values();
  values.login = InstallLogin{"alice", std::string("a\0b", 3), "hash"};
  auto r = build_install_command(values);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_desktop_error(r.error()), std::string(texts::kInstallValueHasNul) + "ORVANE_AUTH_PASSWORD");
}

// The wrapper under a local bash, against the same command with every value
// assigned in front of the script: the script must not see a difference.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-wrapper-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir_ / "pkg/orvane_dev/scripts");
    std::ofstream(dir_ / "pkg/orvane_dev/scripts/install_remote.sh")
        << "python3 -c 'import json,os,sys; json.dump({\"env\": dict(os.environ), \"argv\": sys.argv}, "
           "open(os.environ[\"DUMP\"], \"w\"))' \"$0\" \"$@\"\n"
           "echo \"[install] out\"; echo err >&2; exit \"${EXIT_WITH:-0}\"\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs `command` through bash -c with `input` on standard input; returns
  // the exit status and fills `out` with standard output and error.
  int run_local(const std::string& command, const std::string& input, std::string* out) {
    const auto in_path = dir_ / "stdin";
    std::ofstream(in_path, std::ios::binary) << input;
    const auto out_path = dir_ / "stdout";
    const std::string line = "bash -c " + ssh::shell_quote(command) + " <" + in_path.string() + " >" +
                             out_path.string() + " 2>&1";
    const int status = std::system(line.c_str());
    std::ifstream f(out_path);
    std::stringstream s;
    s << f.rdbuf();
    *out = s.str();
    return WEXITSTATUS(status);
  }

  Json dump(const char* name) {
    std::ifstream f(dir_ / name);
    return Json::parse(f);
  }

  std::filesystem::path dir_;
};

TEST_F(WrapperTest, TheScriptSeesTheSameEnvironmentAsWithEverythingOnTheCommandLine) {
  RemoteConfig cfg;
  cfg.auth_username = " alice ";
  cfg.auth_password = " p'w\"$(echo no) \\ \n\tü ";
  auto values = legacy_values();
  values.script_dir = (dir_ / "pkg").string();
  values.login = install_login(cfg);
  values.split = SplitInstallValues{"/rt", "a", "r", ""};
  auto inv = build_install_command(values);
  ASSERT_TRUE(inv.has_value());

  const std::string nonce = make_install_nonce();
  ASSERT_EQ(nonce.size(), 32u);
  std::string out;
  ASSERT_EQ(run_local("DUMP=" + (dir_ / "wrapped.json").string() + " EXIT_WITH=4 " + inv->command,
                      install_input_with_nonce(nonce, inv->secrets), &out),
            4);
  // The script's own output, then the end report on both streams.
  EXPECT_NE(out.find("[install] out\n"), std::string::npos);
  EXPECT_NE(out.find(nonce + " 4\n"), std::string::npos) << out;

  // The same values the unsafe way, as the reference.
  using ssh::shell_quote;
  const std::string reference =
      "DUMP=" + (dir_ / "plain.json").string() + " ORVANE_DEV_INSTALL_ROOT='/srv/app/' ORVANE_DEV_PORT=8765 " +
      "ORVANE_DEV_HOST=127.0.0.1 ORVANE_DEV_RESTART=1 ORVANE_AUTH_COOKIE_SAMESITE=lax ORVANE_DESKTOP_TOKEN=" +
      shell_quote(kToken) +
      " ORVANE_DEV_DESKTOP_RUNTIME_MARKER='cookie-samesite-lax-v1' ORVANE_DEV_RUNTIME_ROOT='/rt' "
      "ORVANE_DEV_APP_SHA='a' ORVANE_DEV_RUNTIME_SHA='r' ORVANE_DEV_REQUIREMENTS_SHA='' ORVANE_AUTH_USER='alice' "
      "ORVANE_AUTH_PASSWORD=" +
      shell_quote(*cfg.auth_password) + " ORVANE_DEV_AUTH_HASH=" + shell_quote(values.login->hash) + " bash " +
      shell_quote(values.script_dir) + "/orvane_dev/scripts/install_remote.sh";
  ASSERT_EQ(run_local(reference, "", &out), 0);

  Json wrapped = dump("wrapped.json");
  Json plain = dump("plain.json");
  EXPECT_EQ(wrapped["argv"], plain["argv"]);
  // Shell bookkeeping differs with the extra bash; everything else must not.
  for (auto* j : {&wrapped, &plain}) {
    for (const char* key : {"SHLVL", "_", "EXIT_WITH", "DUMP"}) (*j)["env"].erase(key);
  }
  // Compared as sets of pairs: the order of the environment is nobody's.
  EXPECT_EQ(nlohmann::json::parse(wrapped["env"].dump()), nlohmann::json::parse(plain["env"].dump()));
  EXPECT_EQ(wrapped["env"]["ORVANE_AUTH_PASSWORD"], *cfg.auth_password);
  EXPECT_EQ(wrapped["env"]["ORVANE_DESKTOP_TOKEN"], kToken);
}

TEST_F(WrapperTest, MissingInputEndsTheWrapperBeforeTheScript) {
  auto inv = build_install_command(legacy_values());
  ASSERT_TRUE(inv.has_value());
  std::string out;
  EXPECT_EQ(run_local("DUMP=" + (dir_ / "never.json").string() + " " + inv->command, "nonce", &out), 125);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "never.json"));
}

}  // namespace
}  // namespace orvane::launch
