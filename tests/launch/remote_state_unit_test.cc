// The parts of the remote state readers, the probe result and the upload that
// need no server: the login hash, install-root paths, the health verdict,
// upload percentages, package names and the probe's JSON.
#include <gtest/gtest.h>

#include "launch/package_upload.h"
#include "launch/remote_state.h"
#include "launch/texts.h"
#include "launch/version_probe.h"
#include "util/sha256.h"

namespace orvane::launch {
namespace {

TEST(ComputeAuthHash, HashesTheTrimmedNameANulAndThePasswordAsGiven) {
  // The explicit length 8 keeps the NUL in the hashed bytes: 5 for the name, 1 for the NUL, 2 for
  // the password. Without it the string would end at the NUL and the expected digest would be that
  // of the bare name.
  const std::string alice_pw = sha256_hex(std::string("alice\0pw", 8));
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> hash;
  };
  // Blanks around the name don't change the hash, but a blank in the password does, hence 9 bytes
  // for " pw". A missing or empty password and a missing or blank name give no hash at all, not
  // the hash of an empty part.
  const Case cases[] = {
      {"alice", "pw", alice_pw},
      {"  alice\t", "pw", alice_pw},
      {"alice", " pw", sha256_hex(std::string("alice\0 pw", 9))},
      {"alice", "", std::nullopt},
      {"   ", "pw", std::nullopt},
      {std::nullopt, "pw", std::nullopt},
      {"alice", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or("<none>") + "/" + c.password.value_or("<none>"));
    RemoteConfig cfg;
    cfg.auth_username = c.user;
    cfg.auth_password = c.password;
    EXPECT_EQ(compute_auth_hash(cfg), c.hash);
  }
  EXPECT_EQ(alice_pw.size(), 64u);
}

TEST(InstallRootBase, TrimsAndDropsTrailingSlashes) {
  struct Case {
    const char* root;
    const char* base;
  };
  // A root of "/" comes out empty, because its one slash counts as a trailing slash too.
  const Case cases[] = {{"/opt/svc//", "/opt/svc"}, {"  /opt/svc/ ", "/opt/svc"}, {"/", ""}, {"/opt/svc", "/opt/svc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    EXPECT_EQ(install_root_base(c.root), c.base);
  }
}

TEST(HealthOutput, OnlyAFirstLineOfExactly200IsHealthy) {
  struct Case {
    const char* output;
    bool ok;
  };
  // Blanks and one plus sign around the number are tolerated, but the first line must hold the
  // number, so a leading line end fails. 65736 is 65536 + 200 and would pass as 200 if the value
  // were cut to 16 bits.
  const Case cases[] = {
      {"200\n{\"status\":\"ok\"}\n", true}, {"200\r\nbody", true}, {" +200 \nx", true}, {"200", true},
      {"204\n", false},                      {"0\ntimed out\n", false}, {"", false},        {"\n200\n", false},
      {"2000\n", false},                     {"65736\n", false},        {"++200\n", false}, {"-200\n", false},
      {"200x\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(health_output_is_ok(c.output), c.ok);
  }
}

TEST(HealthCheckCommand, AsksTheServiceOnItsOwnMachine) {
  const std::string command = health_check_command(8765);
  // The quotes around PY stop the shell from expanding anything in the script, and the closing PY
  // must stand alone on the last line to end the here-document.
  EXPECT_TRUE(command.starts_with("python3 - <<'PY'\n"));
  EXPECT_TRUE(command.ends_with("\nPY"));
  EXPECT_NE(command.find("conn = http.client.HTTPConnection(\"127.0.0.1\", 8765, timeout=3)\n"), std::string::npos);
  EXPECT_NE(command.find("conn.request(\"GET\", \"/health\")\n"), std::string::npos);
}

TEST(UploadPercent, FollowsTheSentBytes) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    uint64_t sent;
    uint64_t size;
    std::optional<uint64_t> pct;
  };
  // The percentage is sent * 100 / size, rounded down: 26 * 100 / 60 gives 43. A size of 0 has no
  // percentage, and 5 of 3 bytes would be 166 but is capped at 100. When the product overflows it
  // stays at UINT64_MAX, so a full upload of that size reads as 1.
  const Case cases[] = {
      {kMiB, 60 * kMiB, 1},
      {26 * kMiB, 60 * kMiB, 43},
      {51 * kMiB, 60 * kMiB, 85},
      {60 * kMiB, 60 * kMiB, 100},
      {0, 0, std::nullopt},
      {UINT64_MAX, UINT64_MAX, 1},  // the product saturates
      {UINT64_MAX / 50, UINT64_MAX / 100, 100},
      {5, 3, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sent) + "/" + std::to_string(c.size));
    EXPECT_EQ(upload_percent(c.sent, c.size), c.pct);
  }
}

TEST(ReleasePathStr, GivesTheLastNameOrFails) {
  struct Case {
    const char* path;
    const char* name;  // nullptr: invalid
  };
  // A trailing slash or "/." is skipped, so both forms still name pkg. A path that ends in "..",
  // has no name, or holds a byte that is not UTF-8, as 0xff never is, is an error.
  const Case cases[] = {
      {"/cache/server-releases/orvane-dev-server-1.4.2.tar.gz", "orvane-dev-server-1.4.2.tar.gz"},
      {"relative/app.tar.gz", "app.tar.gz"},
      {"dir/pkg/", "pkg"},
      {"dir/pkg/.", "pkg"},
      {"/cache/..", nullptr},
      {"/", nullptr},
      {"", nullptr},
      {"/cache/bad-\xff.tar.gz", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = release_path_str(c.path);
    if (c.name == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(display_desktop_error(r.error()), texts::kReleasePathInvalid);
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.name);
    }
  }
}

TEST(ServerVersionInfo, WritesAllThreeKeysInOrder) {
  // Comparing the dumped text rather than the parsed value also pins the key order, and shows that
  // missing versions are written as null instead of being left out.
  EXPECT_EQ(server_version_info_to_json({true, "1.0.0", "1.1.0"}).dump(),
            R"({"healthy":true,"installed_version":"1.0.0","latest_version":"1.1.0"})");
  EXPECT_EQ(server_version_info_to_json({}).dump(),
            R"({"healthy":false,"installed_version":null,"latest_version":null})");
}

}  // namespace
}  // namespace orvane::launch
