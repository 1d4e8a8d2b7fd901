/*
 * Checks which local paths and login name a connection would use, with no server involved. The
 * path tests build their expected values from a TempHome that must outlive the calls, while the
 * username test swaps USER and USERNAME in the process environment and puts them back. Key lookup
 * builds on the two path helpers: a configured key goes through tilde expansion, and a missing or
 * blank one falls back to the default files.
 */
#include "ssh/keys.h"

#include <gtest/gtest.h>

#include "ssh_test_util.h"
#include "support/temp_home.h"

namespace orvane::ssh {
namespace {

using testing::TempHome;

TEST(ExpandLocalTilde, ExpandsOnlyALeadingTildeAlone) {
  TempHome home;
  struct Case {
    const char* in;
    std::filesystem::path want;
  };
  // Input is not trimmed, so a leading space keeps "~" literal. "~/" wants home / "" because path
  // comparison tells a trailing separator from none.
  const Case cases[] = {
      {"~", home.path()},
      {"~/", home.path() / ""},
      {"~/.ssh/id_rsa", home.path() / ".ssh/id_rsa"},
      {"~user/key", "~user/key"},
      {"~\\key", "~\\key"},
      {" ~/key", " ~/key"},
      {"/abs/key", "/abs/key"},
      {"rel/key", "rel/key"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(expand_local_tilde(c.in), c.want);
  }
}

TEST(ResolveSshUsername, FallsBackToUserThenUsernameThenRoot) {
  struct Case {
    const char* name;
    std::string username;
    const char* user;      // nullptr: unset
    const char* username_env;  // nullptr: unset
    std::string want;
  };
  // Only an unset or non-UTF-8 USER passes the choice on to USERNAME. A USER that is set but blank
  // ends the search: "   " with USERNAME "carol" gives "root".
  const Case cases[] = {
      {"trimmed profile name", "  alice \t", "bob", "carol", "alice"},
      {"empty name takes USER", "", "bob", "carol", "bob"},
      {"USER trimmed", " ", " bob ", nullptr, "bob"},
      {"USER unset takes USERNAME", "", nullptr, " carol ", "carol"},
      {"blank USER gives root without USERNAME", "", "   ", "carol", "root"},
      {"neither set", "", nullptr, nullptr, "root"},
      {"USER not UTF-8 takes USERNAME", "", "\xff\xfe", "carol", "carol"},
      {"unicode blanks around the name", "\xc2\xa0" "dave\xe3\x80\x80", nullptr, nullptr, "dave"},
  };
  const char* saved_user = std::getenv("USER");
  const char* saved_username = std::getenv("USERNAME");
  // Copied into strings because setenv and unsetenv below may invalidate the pointers getenv
  // returned.
  const std::optional<std::string> keep_user = saved_user ? std::optional<std::string>(saved_user) : std::nullopt;
  const std::optional<std::string> keep_username =
      saved_username ? std::optional<std::string>(saved_username) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.user ? ::setenv("USER", c.user, 1) : ::unsetenv("USER");
    c.username_env ? ::setenv("USERNAME", c.username_env, 1) : ::unsetenv("USERNAME");
    RemoteConfig cfg;
    cfg.username = c.username;
    EXPECT_EQ(resolve_ssh_username(cfg), c.want);
  }
  // Reached even after a mismatch, since EXPECT_EQ does not leave the test; an ASSERT in the loop
  // could leak the last case's values into later tests.
  keep_user ? ::setenv("USER", keep_user->c_str(), 1) : ::unsetenv("USER");
  keep_username ? ::setenv("USERNAME", keep_username->c_str(), 1) : ::unsetenv("USERNAME");
}

TEST(DefaultIdentityFiles, ListsExistingKeyFilesInTheFixedOrder) {
  TempHome home;
  EXPECT_TRUE(default_identity_files().empty()) << "no ~/.ssh at all";

  const auto ssh = home.path() / ".ssh";
  testing::write_file(ssh / "id_rsa", "k");
  testing::write_file(ssh / "id_ed25519", "k");
  testing::write_file(ssh / "id_ed25519.pub", "k");
  testing::write_file(ssh / "id_dsa_other", "k");
  std::filesystem::create_directories(ssh / "id_ecdsa");  // a folder is no key
  std::filesystem::create_symlink(ssh / "id_rsa", ssh / "id_ecdsa_sk");
  // id_rsa was written first yet comes last, so the order is not that of creation. The symlink
  // counts because it leads to a regular file.
  EXPECT_EQ(default_identity_files(),
            (std::vector<std::filesystem::path>{ssh / "id_ed25519", ssh / "id_ecdsa_sk", ssh / "id_rsa"}));
}

TEST(IdentityFilesFor, ExplicitKeyWinsUnlessBlank) {
  TempHome home;
  testing::write_file(home.path() / ".ssh/id_ecdsa", "k");
  struct Case {
    std::optional<std::string> private_key;
    std::vector<std::filesystem::path> want;
  };
  // A configured key is returned without checking that it exists. Blankness is the sole use of
  // trimming: " ~/keys/k" keeps its space and so is not expanded.
  const Case cases[] = {
      {std::nullopt, {home.path() / ".ssh/id_ecdsa"}},
      {" \t", {home.path() / ".ssh/id_ecdsa"}},
      {"~/keys/missing", {home.path() / "keys/missing"}},
      {" ~/keys/k", {" ~/keys/k"}},
      {"/etc/key ", {"/etc/key "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.private_key.value_or("<none>"));
    RemoteConfig cfg;
    cfg.private_key = c.private_key;
    EXPECT_EQ(identity_files_for(cfg), c.want);
  }
}

}  // namespace
}  // namespace orvane::ssh
