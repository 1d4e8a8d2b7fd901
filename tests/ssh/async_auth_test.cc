// Authentication and host keys of the asynchronous SSH stack, against the
// private test sshd.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ssh/async_connect.h"
#include "ssh/async_texts.h"
#include "ssh/texts.h"
#include "ssh_test_util.h"
#include "support/temp_home.h"

namespace orvane::ssh {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempHome;

// Connects to the private sshd through connect_ssh with chosen keys, passwords and known_hosts
// contents, and compares the outcome down to the error text. Each attempt runs under a temporary
// home, which must exist before the connect, so that default keys and known_hosts hold just what
// the test put there. The authentication table turns symbolic key and password choices into paths
// and strings, connects once per row and fills placeholders in the expected text. The host key
// tests read known_hosts back afterwards to see whether connecting changed it. One set of
// generated keys serves the whole process.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // replaced again. `from` must not be empty: it would match at every position and the loop would
  // not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Keys the server does not know, made once per test run.
struct StrangerKeys {
  fs::path dir;
  StrangerKeys() {
    // The process id keeps two test runs on one machine from sharing, or removing, each other's
    // keys.
    dir = fs::temp_directory_path() / ("orvane-stranger-keys-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    for (const char* type : {"ed25519", "ecdsa", "rsa"}) {
      const fs::path key = dir / type;
      // ssh-keygen asks before it overwrites a file, which would stall the run, so a key already
      // there is kept.
      if (!fs::exists(key)) {
        // The empty passphrase lets these keys load without a password, so a failed login is the
        // server's refusal. ssh-keygen also writes the .pub file that the changed-key test reads.
        // A constructor cannot use ASSERT, so a failure here is recorded and the loop goes on.
        EXPECT_TRUE(orvane::testing::run_local("ssh-keygen -q -t " + std::string(type) + " -N '' -C stranger -f " +
                                               key.string()));
      }
    }
  }
  ~StrangerKeys() { fs::remove_all(dir); }
};

const StrangerKeys& strangers() {
  // Made on the first call, so a run whose tests need no stranger key generates none; removed at
  // process exit.
  static StrangerKeys keys;
  return keys;
}

enum class Key { kEd25519, kEd25519Enc, kEcdsa, kRsa, kStrangerEd25519, kStrangerEcdsa, kStrangerRsa, kNotAKey, kMissing };
// The account's password and a key's passphrase go through the same config field, so both are
// choices here.
enum class Password { kNone, kCorrect, kPadded, kBlank, kPassphrase, kWrong };

// Where a key of the table comes from; kNotAKey and kMissing live in HOME.
fs::path key_source(const orvane::testing::SshdEnv& env, const fs::path& home, Key key) {
  switch (key) {
    case Key::kEd25519:
      return env.get("SSH_KEY_ED25519");
    case Key::kEd25519Enc:
      return env.get("SSH_KEY_ED25519_ENC");
    case Key::kEcdsa:
      return env.get("SSH_KEY_ECDSA");
    case Key::kRsa:
      return env.get("SSH_KEY_RSA");
    case Key::kStrangerEd25519:
      return strangers().dir / "ed25519";
    case Key::kStrangerEcdsa:
      return strangers().dir / "ecdsa";
    case Key::kStrangerRsa:
      return strangers().dir / "rsa";
    case Key::kNotAKey:
      return home / "not-a-key";
    // Leaves the switch for the final return, which names a file that no test creates.
    case Key::kMissing:
      break;
  }
  return home / "no-such-key";
}

// The name and the key are independent: a stranger's key can sit under a name that is tried by
// default.
struct DefaultKey {
  const char* name;  // file name in ~/.ssh
  Key key;
};

struct AuthCase {
  const char* name;
  std::vector<DefaultKey> default_keys;
  std::optional<Key> explicit_key;
  Password password;
  // Empty: the connection is made. Otherwise the exact error text, with
  // {explicit} for the explicit key's path and {home} for HOME.
  std::string expect;
  // Set on the rows that log in with the server's own password, which the fixture may not have.
  bool needs_server_password = false;
};

TEST(AsyncSshAuth, AuthenticationTable) {
  ORVANE_REQUIRE_SSHD(env);
  const std::string prefix = texts::kAuthFailedPrefix;
  // Shared by two rows: with a wrong password, the failed first load is still reported, followed
  // by the passphrase and login failures.
  const std::string encrypted = std::string("私钥解析失败 {explicit}：") + async_texts::kKeyEncrypted;
  const AuthCase kCases[] = {
      {"explicit ed25519 key", {}, Key::kEd25519, Password::kNone, ""},
      {"explicit ecdsa key", {}, Key::kEcdsa, Password::kNone, ""},
      // The server refuses SHA-1 signatures: this needs rsa-sha2.
      {"explicit rsa key", {}, Key::kRsa, Password::kNone, ""},
      {"default ed25519 key", {{"id_ed25519", Key::kEd25519}}, std::nullopt, Password::kNone, ""},
      {"encrypted key opened with the password", {}, Key::kEd25519Enc, Password::kPassphrase, ""},
      {"encrypted key and no password", {}, Key::kEd25519Enc, Password::kNone, prefix + encrypted},
      {"encrypted key and a wrong password",
       {},
       Key::kEd25519Enc,
       Password::kWrong,
       prefix + encrypted + "；私钥口令解析失败 {explicit}：" + async_texts::kKeyWrongPassphrase + "；密码登录失败"},
      {"password only", {}, std::nullopt, Password::kCorrect, "", true},
      {"password with blanks around it", {}, std::nullopt, Password::kPadded, "", true},
      {"nothing usable", {}, std::nullopt, Password::kNone, texts::kNoKeyNoPassword},
      {"a blank password counts as none", {}, std::nullopt, Password::kBlank, texts::kNoKeyNoPassword},
      {"explicit key that does not exist",
       {},
       Key::kMissing,
       Password::kNone,
       prefix + "读取私钥 {explicit} 失败：No such file or directory (os error 2)"},
      {"explicit key that does not exist, then the password", {}, Key::kMissing, Password::kCorrect, "", true},
      {"a file that is no key",
       {},
       Key::kNotAKey,
       Password::kNone,
       prefix + "私钥解析失败 {explicit}：" + async_texts::kKeyUnsupported},
      // An unencrypted key is offered once, not again with the password as
      // passphrase.
      {"rejected key and wrong password",
       {{"id_ed25519", Key::kStrangerEd25519}},
       std::nullopt,
       Password::kWrong,
       prefix + "私钥登录失败：{home}/.ssh/id_ed25519；密码登录失败"},
      // Offering each of three keys twice would reach the server's
      // MaxAuthTries (6) before the password.
      {"three rejected default keys, then the password",
       {{"id_ed25519", Key::kStrangerEd25519}, {"id_ecdsa", Key::kStrangerEcdsa}, {"id_rsa", Key::kStrangerRsa}},
       std::nullopt,
       Password::kCorrect,
       "",
       true},
      {"second default key accepted",
       {{"id_ed25519", Key::kStrangerEd25519}, {"id_ecdsa", Key::kEcdsa}},
       std::nullopt,
       Password::kNone,
       ""},
  };

  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // An empty password would count as none and fail with a misleading text. The row is reported
    // as failed and the others still run.
    if (c.needs_server_password && env.password().empty()) {
      ADD_FAILURE() << "the fixture serves no password (run the tests as root)";
      continue;
    }
    // A new home for each row keeps default keys and known_hosts entries of earlier rows out of
    // this one.
    TempHome home;
    orvane::testing::write_file(home.path() / "not-a-key", "this is not a private key\n");
    for (const auto& d : c.default_keys) {
      const fs::path dst = home.path() / ".ssh" / d.name;
      fs::create_directories(dst.parent_path());
      fs::copy_file(key_source(env, home.path(), d.key), dst);
      // Replaces whatever mode the copy took from its source with 0600, the owner-only access
      // OpenSSH expects of private keys.
      fs::permissions(dst, fs::perms::owner_read | fs::perms::owner_write);
    }
    std::optional<std::string> explicit_path;
    // Explicit keys are used where they lie, not copied. Rows without one leave the path unset,
    // which is different from an empty path.
    if (c.explicit_key) explicit_path = key_source(env, home.path(), *c.explicit_key).string();
    std::optional<std::string> password;
    switch (c.password) {
      case Password::kNone:
        break;
      case Password::kCorrect:
        password = env.password();
        break;
      case Password::kPadded:
        // U+3000 is the ideographic space, three bytes in UTF-8, so trimming ASCII blanks alone
        // would leave it and the login would fail.
        password = " \t" + env.password() + "\u3000 ";
        break;
      case Password::kBlank:
        password = " \t ";
        break;
      case Password::kPassphrase:
        password = env.get("SSH_KEY_PASSPHRASE");
        break;
      case Password::kWrong:
        password = "not-the-password";
        break;
    }

    auto conn = connect_ssh(orvane::testing::sshd_config(env, password, explicit_path));
    if (c.expect.empty()) {
      // The message is built only when the check fails, so error() is not called on a connection
      // that was made.
      EXPECT_TRUE(conn.has_value()) << display_desktop_error(conn.error());
    } else {
      // Paths are known only now. With HOME at /tmp/h, "{home}/.ssh/id_ed25519" becomes
      // "/tmp/h/.ssh/id_ed25519"; a text without placeholders passes through unchanged.
      std::string expected = replace_all(c.expect, "{explicit}", explicit_path.value_or(""));
      expected = replace_all(expected, "{home}", home.path().string());
      // Ends the whole table, not just this row, because the lines below read an error that must
      // exist.
      ASSERT_FALSE(conn.has_value());
      EXPECT_EQ(display_desktop_error(conn.error()), expected);
      // Failed logins carry the Message kind, while the refused host keys below carry AsyncSsh.
      EXPECT_EQ(conn.error().kind(), DesktopErrorKind::Message);
    }
  }
}

std::string known_hosts_path(const TempHome& home) { return (home.path() / ".ssh" / "known_hosts").string(); }

TEST(AsyncSshHostKey, FirstConnectAddsTheHostAndLaterConnectsCompare) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  const auto cfg = orvane::testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  ASSERT_TRUE(connect_ssh(cfg).has_value());
  const std::string written = orvane::testing::read_file(known_hosts_path(home));
  // The trailing space ends the port, so that 2222 does not match an entry for 22220.
  const std::string host_field = "[" + env.host() + "]:" + std::to_string(env.port()) + " ";
  // rfind from position 0 can match only at the start, which makes it a prefix test. It must hold
  // before substr cuts the field off below.
  ASSERT_EQ(written.rfind(host_field, 0), 0u) << written;
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 1);
  // The added key is one of the server's.
  const auto added = orvane::testing::parse_public_key(written.substr(host_field.size()));
  // Only the base64 part is compared, as the host field may be written differently in the
  // fixture's file.
  EXPECT_NE(orvane::testing::read_file(env.get("SSHD_KNOWN_HOSTS")).find(added.base64), std::string::npos);

  auto again = connect_ssh(cfg);
  EXPECT_TRUE(again.has_value()) << display_desktop_error(again.error());
  // Identical contents show that the second connect matched the entry and did not append a
  // duplicate.
  EXPECT_EQ(orvane::testing::read_file(known_hosts_path(home)), written);
}

TEST(AsyncSshHostKey, ChangedKeyIsRefusedBeforeAnyCredentialIsSent) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  const auto stranger = orvane::testing::read_file(strangers().dir / "ed25519.pub");
  const std::string host_name = "[" + env.host() + "]:" + std::to_string(env.port());
  // The .pub line already holds type, key, comment and newline, so putting the host in front makes
  // a complete known_hosts line.
  const std::string listed = host_name + " " + stranger;
  orvane::testing::write_file(known_hosts_path(home), listed);

  // A wrong password would show up as an authentication text if one were sent.
  auto conn = connect_ssh(orvane::testing::sshd_config(env, "not-the-password", std::nullopt));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind(), DesktopErrorKind::AsyncSsh);
  const std::string text = display_desktop_error(conn.error());
  EXPECT_EQ(text.rfind(texts::kHostKeyChangedPrefix, 0), 0u) << text;
  EXPECT_NE(text.find(host_name), std::string::npos) << text;
  // The refusal must leave the old entry in place, neither replaced nor joined by the server's
  // key.
  EXPECT_EQ(orvane::testing::read_file(known_hosts_path(home)), listed);
}

TEST(AsyncSshHostKey, RevokedKeyIsRefusedBeforeAnyCredentialIsSent) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  // Every key of the server revoked for all hosts; none listed plainly, so
  // the host would otherwise count as new and be added.
  std::string revoked;
  std::istringstream lines(orvane::testing::read_file(env.get("SSHD_KNOWN_HOSTS")));
  for (std::string line; std::getline(lines, line);) revoked += "@revoked * " + line.substr(line.find(' ') + 1) + "\n";
  orvane::testing::write_file(known_hosts_path(home), revoked);

  auto conn = connect_ssh(orvane::testing::sshd_config(env, "not-the-password", std::nullopt));
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().kind(), DesktopErrorKind::AsyncSsh);
  const std::string host_name = "[" + env.host() + "]:" + std::to_string(env.port());
  EXPECT_EQ(display_desktop_error(conn.error()),
            std::string(texts::kHostKeyRevokedPrefix) + host_name + texts::kHostKeyRevokedSuffix);
  EXPECT_EQ(orvane::testing::read_file(known_hosts_path(home)), revoked);
}

TEST(AsyncSshHostKey, TheKeyTypeKnownHostsListsIsNegotiated) {
  ORVANE_REQUIRE_SSHD(env);
  TempHome home;
  // Only the server's ECDSA key is listed; preferring Ed25519 regardless
  // would make a known host look changed.
  std::istringstream all(orvane::testing::read_file(env.get("SSHD_KNOWN_HOSTS")));
  std::string line;
  std::string ecdsa_only;
  while (std::getline(all, line)) {
    // The leading space ties the match to the start of the type field, and the open end admits
    // whichever curve the server uses.
    if (line.find(" ecdsa-sha2-") != std::string::npos) ecdsa_only += line + "\n";
  }
  // With no ECDSA line the host would be new, and a successful connect would say nothing about the
  // negotiated type.
  ASSERT_FALSE(ecdsa_only.empty());
  orvane::testing::write_file(known_hosts_path(home), ecdsa_only);
  auto conn = connect_ssh(orvane::testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519")));
  EXPECT_TRUE(conn.has_value()) << display_desktop_error(conn.error());
  // An added line would mean the server's key was taken as new instead of matched with the listed
  // one.
  EXPECT_EQ(orvane::testing::read_file(known_hosts_path(home)), ecdsa_only);
}

}  // namespace
}  // namespace orvane::ssh
