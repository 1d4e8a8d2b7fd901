// The secret commands in the session run.sh makes where there is none
// (scripts/run_in_session.sh: a virtual X server and a private bus, whose
// keyring daemon D-Bus starts on demand, never unlocked). Unlocking the
// keyring, or making one where there is none, would need a password prompt
// that the daemon shows on the virtual display, where nobody sees it: the
// call must fail within seconds and say why, instead of waiting on the prompt
// until the store gives up (a minute and more). What needs no prompt works
// as anywhere else.
//
// Each case drives the real orvane-dev-invoke inside the real script, with a
// throw-away HOME and no variable of the test's own session.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/texts.h"
#include "support/file_text.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Well below the prompt's wait (60 s and more): time for the virtual X
// server, the bus and the keyring daemon to start on a loaded machine, then
// a prompt-free answer.
constexpr auto kAnswerBound = 40s;

const std::string kTool = ORVANE_DEV_INVOKE;
const std::string kSessionScript = std::string(ORVANE_TESTS_DIR) + "/../scripts/run_in_session.sh";

std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Outcome {
  int status = -1;
  std::string output;
  std::chrono::steady_clock::duration took{};
};

// Runs `script` with /bin/sh in HOME=`home` and nothing else of the test's
// environment but PATH (no display, no bus, no runtime folder whose keyring
// another session owns). `timeout` ends a run the fault would hold for
// minutes.
Outcome run_sh(const fs::path& home, const std::string& script) {
  const fs::path out = home / "run-output";
  const std::string line = "exec timeout -k 5 150 /bin/sh -c " + quoted(script);
  std::vector<std::string> env = {"HOME=" + home.string(), std::string("PATH=") + std::getenv("PATH"), "LANG=C.UTF-8"};
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {"/bin/sh", "-c", line};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  Outcome o;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &files, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&files);
  if (spawned != 0) return o;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  o.took = std::chrono::steady_clock::now() - start;
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  o.output = testing::read_file(out);
  return o;
}

// One call of the tool inside run.sh's session: "ok RESULT" or "error TEXT".
// `o`: how the run went (its output holds the session's own notes).
std::string call_in_session(const fs::path& home, const std::string& cmd, const std::string& args, Outcome* o) {
  // The tool's own output apart from the bus's and the X server's notes.
  const std::string script = quoted(kSessionScript) +
                             " sh -c '\"$0\" \"$1\" \"$2\" >answer 2>answer-errors && echo ok >status || echo error >status' " +
                             quoted(kTool) + " " + quoted(cmd) + " " + quoted(args);
  *o = run_sh(home, "cd " + quoted(home.string()) + " && " + script);
  const bool ok = testing::read_file(home / "status") == "ok\n";
  // The tool prints its result or its error text; app-wide events go to its
  // error output.
  std::string answer = testing::read_file(home / "answer");
  while (!answer.empty() && answer.back() == '\n') answer.pop_back();
  return (ok ? "ok " : "error ") + answer;
}

class LockedKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-locked-keyring-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // A login keyring in HOME holding `key`, made in a session whose keyring
  // daemon was unlocked with a password; locked again once that session ends.
  void make_keyring_with(const std::string& key) {
    const std::string script =
        "cd " + quoted(home_.string()) +
        " && dbus-run-session -- sh -c 'echo made-by-the-test | gnome-keyring-daemon --unlock --components=secrets "
        ">/dev/null && \"$0\" secret_set \"$1\" && \"$0\" secret_get \"$2\"' " +
        quoted(kTool) + " " + quoted(R"({"key":")" + key + R"(","value":"kept"})") + " " +
        quoted(R"({"key":")" + key + R"("})");
    const Outcome made = run_sh(home_, script);
    ASSERT_EQ(made.status, 0) << made.output;
    // The unlocked keyring's working path: stored, and read back.
    ASSERT_NE(made.output.find("\"kept\""), std::string::npos) << made.output;
    ASSERT_TRUE(fs::exists(home_ / ".local/share/keyrings/login.keyring"));
  }

  fs::path home_;
};

TEST_F(LockedKeyringTest, CallsThatWouldNeedAPromptFailAtOnceAndSayWhy) {
  struct Case {
    const char* name;
    bool keyring_exists;  // a login keyring from an earlier, unlocked session
    const char* cmd;
    std::string args;
    std::string want;
  };
  const std::string locked = std::string("error ") + texts::kSecretLocked;
  // Those without a keyring first: the first case with one makes it.
  const Case kCases[] = {
      {"store without any keyring", false, "secret_set", R"({"key":"k","value":"v"})",
       std::string("error ") + texts::kSecretNoKeyring},
      // Nothing is locked: the same answers as in an unlocked store.
      {"read where no keyring is", false, "secret_get", R"({"key":"k"})", "ok null"},
      {"delete where no keyring is", false, "secret_del", R"({"key":"k"})", "ok null"},
      {"store into a locked keyring", true, "secret_set", R"({"key":"other","value":"v"})", locked},
      {"read an entry of a locked keyring", true, "secret_get", R"({"key":"k"})", locked},
      {"delete an entry of a locked keyring", true, "secret_del", R"({"key":"k"})", locked},
      // A locked keyring shows none of its entries: a missing one cannot be
      // told from a locked one.
      {"read a key the locked keyring may hold", true, "secret_get", R"({"key":"other"})", locked},
  };
  bool made = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.keyring_exists || !made) << "cases without a keyring come first";
    if (c.keyring_exists && !made) {
      ASSERT_NO_FATAL_FAILURE(make_keyring_with("k"));
      made = true;
    }
    Outcome o;
    EXPECT_EQ(call_in_session(home_, c.cmd, c.args, &o), c.want) << o.output;
    EXPECT_LT(o.took, kAnswerBound) << o.output;
  }
}

}  // namespace
}  // namespace orvane
