// Remote commands over a real session: output assembly, exit statuses,
// signals, quoting and "~" expansion as the remote shell sees them.
#include "ssh/remote_command.h"

#include <gtest/gtest.h>

#include "core/texts.h"
#include "ssh/texts.h"
#include "ssh/text_util.h"
#include "ssh_test_util.h"
#include "support/temp_home.h"

namespace orvane::ssh {
namespace {

// Opens a fresh session for each test. A failed ASSERT in SetUp makes gtest skip the test body, so
// the tests may dereference session_ without checking it.
class RemoteCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_SSHD(env);
    home_dir_ = env.get("SSH_TEST_HOME");
    auto s = open_ssh_session(testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
    ASSERT_TRUE(s.has_value()) << display_desktop_error(s.error());
    session_.emplace(std::move(*s));
  }

  // The local throw-away home, in place before SetUp opens the session. Members are destroyed in
  // reverse order, so session_ goes first, while this home still exists.
  testing::TempHome home_;
  // The home on the server side, which "~" in remote paths must resolve to; not the path of home_.
  std::string home_dir_;
  std::optional<BlockingSshSession> session_;
};

TEST_F(RemoteCommandTest, CollectsOutputAndExitStatus) {
  struct Case {
    const char* command;
    int32_t exit_status;
    std::string output;
  };
  // Error output follows standard output after a line break, even when standard output is empty,
  // hence "\nonly error\n". Blank error output is dropped together with that break. A non-zero
  // exit is still a result, not an error.
  const Case cases[] = {
      {"printf out; printf err >&2", 0, "out\nerr"},
      {"printf 'only error\\n' >&2", 0, "\nonly error\n"},
      {"printf out; printf '  \\n\\t' >&2", 0, "out"},
      {"printf 'a\\nb\\n'; exit 3", 3, "a\nb\n"},
      {"printf '\\344\\275\\240\\345\\245\\275'", 0, "你好"},
      {"true", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = run_remote_command(*session_, c.command);
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    EXPECT_EQ(r->exit_status, c.exit_status);
    EXPECT_EQ(r->output, c.output);
  }
}

TEST_F(RemoteCommandTest, LargeOutputOnBothStreamsArrivesWhole) {
  // The shell sees tr '\0' x, which turns 3000000 zero bytes into as many x. The text on the other
  // stream comes after all of them.
  auto r = run_remote_command(*session_, "head -c 3000000 /dev/zero | tr '\\0' x; printf tail >&2");
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(r->output, std::string(3000000, 'x') + "\ntail");
}

TEST_F(RemoteCommandTest, RejectsOutputThatIsNotUtf8AndKeepsTheSession) {
  // Octal 377 is the byte 0xFF, which cannot occur in UTF-8, so one bad byte at the end rejects
  // the whole output, "ok" included.
  auto r = run_remote_command(*session_, "printf 'ok\\377'");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_desktop_error(r.error()), orvane::texts::kNotUtf8);
  EXPECT_EQ(r.error().kind(), DesktopErrorKind::Io);

  auto again = run_remote_command(*session_, "printf still-open");
  ASSERT_TRUE(again.has_value()) << display_desktop_error(again.error());
  EXPECT_EQ(again->output, "still-open");
}

TEST_F(RemoteCommandTest, ACommandKilledByASignalIsAFailure) {
  // $$ is the shell itself, so the server has a signal to report instead of an exit status. Output
  // gathered before the kill ends the message; with none, as for TERM below, the message stops
  // after ": ".
  auto r = run_remote_command(*session_, "printf before; kill -KILL $$");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_desktop_error(r.error()), std::string(texts::kKilledBySignal) + "KILL: before");

  auto term = run_remote_command(*session_, "kill -TERM $$");
  ASSERT_FALSE(term.has_value());
  EXPECT_EQ(display_desktop_error(term.error()), std::string(texts::kKilledBySignal) + "TERM: ");
}

TEST_F(RemoteCommandTest, QuotedValuesReachTheShellUnchanged) {
  const std::string values[] = {
      "",
      "plain",
      "it's",
      "'",
      "''\"\"",
      "two  spaces and\ttab",
      "$HOME ${PATH} $(id) `id`",
      "back\\slash\\",
      "semi; colon && pipe | amp & redirect > /dev/null",
      "glob * ? [a]",
      "line\nbreak",
      " leading and trailing ",
      "-n",
  };
  for (const auto& v : values) {
    SCOPED_TRACE(v);
    // printf %s adds no line end and interprets nothing in its argument, so any difference in the
    // output comes from the quoting.
    auto r = run_remote_command(*session_, "printf %s " + shell_quote(v));
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    EXPECT_EQ(r->exit_status, 0);
    EXPECT_EQ(r->output, v);
  }
}

// A login script that greets on stdout must not become part of the home.
TEST(HomeProbeOutput, TakesTheLastLineTrimmed) {
  // The last line is whatever follows the final line break, even if empty: "Welcome!\n" gives ""
  // instead of taking the greeting for a home. Blanks inside the path stay.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/home/u", "/home/u"},
      {"  /home/u \t", "/home/u"},
      {"Welcome!\n/home/u", "/home/u"},
      {"line one\r\nline two\n/home/a b", "/home/a b"},
      {"Welcome!\n", ""},
      {"", ""},
  };
  for (const auto& [output, want] : cases) {
    SCOPED_TRACE(output);
    EXPECT_EQ(home_from_probe_output(output), want);
  }
}

TEST_F(RemoteCommandTest, ExpandsTildeAgainstTheRemoteHome) {
  auto home = resolve_remote_home(*session_);
  ASSERT_TRUE(home.has_value()) << display_desktop_error(home.error());
  EXPECT_EQ(*home, home_dir_);

  struct Case {
    const char* in;
    std::string want;
  };
  // Unlike the local expansion, this one trims its input first, so "  ~  " becomes the home and "
  // " becomes empty. Another user's "~other/x" is passed through as it is.
  const Case cases[] = {
      {"~", home_dir_},
      {"  ~  ", home_dir_},
      {"~/", home_dir_ + "/"},
      {"~/orvane/app", home_dir_ + "/orvane/app"},
      {" /opt/orvane ", "/opt/orvane"},
      {"", ""},
      {"   ", ""},
      {"~other/x", "~other/x"},
      {"rel/x", "rel/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = expand_remote_tilde(*session_, c.in);
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    EXPECT_EQ(*r, c.want);
  }
}

// The output is read to its end and rejected while the command still runs,
// so the server closes the channel only when the command exits. The failure
// must not wait for that: the channel's release gives up within seconds.
TEST_F(RemoteCommandTest, AFailureWhileTheCommandLingersReturnsWithinSeconds) {
  // Far below the 20 seconds the command sleeps, so a release that waited for its exit would miss
  // the bound clearly.
  constexpr auto kBound = std::chrono::seconds(5);
  const auto started = std::chrono::steady_clock::now();
  // exec closes the shell's own output streams, and sleep inherits them closed, so the reader sees
  // the end of output while the shell lives on.
  auto r = run_remote_command(*session_, "printf 'ok\\377'; exec >&- 2>&-; sleep 20");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_desktop_error(r.error()), orvane::texts::kNotUtf8);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kBound);

  // The session may be given up by then, but it answers at once either way.
  const auto next_started = std::chrono::steady_clock::now();
  (void)run_remote_command(*session_, "true");
  // Timed from its own start. Had this call waited for the earlier sleep to finish, about 15
  // seconds or more would still remain.
  EXPECT_LT(std::chrono::steady_clock::now() - next_started, kBound);
}

}  // namespace
}  // namespace orvane::ssh
