// The session opener's home probe in login environments the private test
// sshd never has: HOME empty or unset, a login script that greets on
// standard output before the probe's own output, a home with blanks. Each
// case runs against a sshd of the test's own (the rig's account and keys)
// whose SetEnv gives the login its HOME, a folder of the test with the
// ~/.bashrc the case needs (bash reads it for commands sshd runs). A found
// home must be the right one, so that "~" paths work through SFTP; a home
// that cannot be found must fail with the opener's clear text.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <fstream>

#include "core/desktop_error.h"
#include "remote_fs/read_ops.h"
#include "remote_fs/sftp_session.h"
#include "remote_fs/texts.h"
#include "sshd_variant.h"
#include "transfer_fixture.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;
using orvane::testing::SshdVariant;
using orvane::testing::TempHome;
namespace fs = std::filesystem;

constexpr char kNoteBytes[] = "a note in the home\n";

struct HomeCase {
  const char* name;
  // The login's HOME as a folder under the sshd's peer folder; nullptr: the
  // account's own home, "": HOME set to the empty text.
  const char* home;
  // The ~/.bashrc written into that folder (nothing when empty).
  const char* bashrc;
  // "home: <found home, peer folder as @PEER@>; note: <size>" or "error: <text>".
  std::string expected;
};

class HomeProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = orvane::testing::load_sshd_env();
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
  }

  std::string run(const HomeCase& c) {
    std::vector<std::string> config = {"Subsystem sftp internal-sftp"};
    if (c.home != nullptr) config.push_back(std::string("SetEnv HOME=\"") + (*c.home ? "@PEER@/" : "") + c.home + "\"");
    SshdVariant sshd(*env_, config);
    const std::string peer = sshd.peer_dir().string();
    if (c.home != nullptr && *c.home) {
      const fs::path home = sshd.peer_dir() / c.home;
      fs::create_directories(home);
      ::chmod(home.c_str(), 0755);
      std::ofstream(home / "note.txt") << kNoteBytes;
      ::chmod((home / "note.txt").c_str(), 0644);
      if (*c.bashrc) {
        std::ofstream(home / ".bashrc") << c.bashrc;
        ::chmod((home / ".bashrc").c_str(), 0644);
      }
    }
    RemoteConfig cfg = orvane::testing::sshd_config(*env_, std::nullopt, env_->get("SSH_KEY_ED25519"));
    cfg.port = sshd.port();
    SftpSessionOptions options;
    options.response_timeout = 5s;
    auto session = open_sftp_session(cfg, {}, options);
    if (!session) return "error: " + display_desktop_error(session.error());
    std::string home = session->home;
    if (home.starts_with(peer)) home = "@PEER@" + home.substr(peer.size());
    std::string out = "home: " + home;
    if (c.home != nullptr && *c.home) {
      auto note = session->sftp->stat(resolve_remote_path("~/note.txt", session->home));
      out += "; note: " + (note ? std::to_string(note->size.value_or(0)) : note.error().text);
    }
    session->sftp->close_session();
    return out;
  }

  bool login_shell_is_bash() const {
    const passwd* pw = ::getpwnam(env_->user().c_str());
    return pw != nullptr && std::string_view(pw->pw_shell).ends_with("/bash");
  }

  std::optional<orvane::testing::SshdEnv> env_;
  TempHome home_;
};

TEST_F(HomeProbe, FindsTheRightHomeOrFailsWithTheClearText) {
  if (!login_shell_is_bash()) GTEST_SKIP() << "the test account's login shell is not bash (no ~/.bashrc)";
  const std::string note = std::to_string(std::string_view(kNoteBytes).size());
  const std::string unresolved = std::string("error: ") + texts::kHomeUnresolved;
  const HomeCase kCases[] = {
      {"the account's own home", nullptr, "", "home: " + env_->get("SSH_TEST_HOME")},
      {"a home with blanks", "my  home dir", "", "home: @PEER@/my  home dir; note: " + note},
      {"a greeting before the probe's output", "greeted",
       "echo 'Welcome to the test host'\necho\necho '  last login: never  '\n", "home: @PEER@/greeted; note: " + note},
      {"a greeting and a home with blanks", "greeted home", "echo 'Welcome'\n",
       "home: @PEER@/greeted home; note: " + note},
      {"HOME empty", "", "", unresolved},
      {"HOME unset by the login script", "unsets", "unset HOME\n", unresolved},
      {"HOME unset after a greeting", "greets then unsets", "echo 'Welcome'\nunset HOME\n", unresolved},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c), c.expected);
  }
}

}  // namespace
}  // namespace orvane::remote_fs
