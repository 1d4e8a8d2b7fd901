// The known-hosts reader against a file made with OpenSSH's own tools
// (fixtures/known_hosts; its hashed lines come from `ssh-keygen -H`), and the
// check-and-append against a throw-away ~/.ssh.
#include "ssh/known_hosts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <sstream>

#include "ssh/texts.h"
#include "ssh_test_util.h"
#include "support/temp_home.h"

namespace orvane::ssh {
namespace {

using testing::kSshFixtures;
using testing::parse_public_key;
using testing::PublicKey;
using testing::read_file;
using testing::TempHome;
using testing::write_file;


PublicKey fixture_key(const std::string& name) { return parse_public_key(read_file(kSshFixtures / ("key_" + name + ".pub"))); }

std::string changed_text(const std::string& host_name) {
  return texts::kHostKeyChangedPrefix + host_name + texts::kHostKeyChangedSuffix;
}

std::string revoked_text(const std::string& host_name) {
  return texts::kHostKeyRevokedPrefix + host_name + texts::kHostKeyRevokedSuffix;
}

TEST(KnownHostName, BracketsNonStandardPortsAndLowersCase) {
  EXPECT_EQ(known_host_name("Example.COM", 22), "example.com");
  EXPECT_EQ(known_host_name("127.0.0.1", 2222), "[127.0.0.1]:2222");
  EXPECT_EQ(known_host_name("::1", 2200), "[::1]:2200");
}

TEST(LookupKnownHost, ReadsPlainHashedPatternAndMarkedLines) {
  const std::string file = read_file(kSshFixtures / "known_hosts");
  using S = KnownHostStatus;
  struct Case {
    const char* host_name;
    const char* key;
    S want;
  };
  const Case cases[] = {
      {"plain.example", "a", S::kMatch},
      {"plain.example", "b", S::kMismatch},   // same type, another key
      {"plain.example", "ec", S::kMismatch},  // listed only with another type
      {"[plain.example]:2222", "b", S::kMatch},
      {"[plain.example]:2200", "b", S::kUnknown},  // the port is part of the name
      {"alias.example", "b", S::kMatch},
      {"10.0.0.5", "b", S::kMatch},
      {"hashed.example", "a", S::kMatch},
      {"hashed.example", "b", S::kMismatch},
      {"[hashed.example]:2200", "b", S::kMatch},
      {"[hashed.example]:2201", "b", S::kUnknown},
      {"revoked.example", "c", S::kRevoked},
      {"revoked.example", "b", S::kUnknown},  // a revoked line lists no key for the host
      {"pinned.example", "d", S::kRevoked},   // the mark wins over a plain line with the same key
      {"pinned.example", "a", S::kMismatch},
      {"db.lab.example", "ec", S::kRevoked},  // revoked through a pattern
      {"lab.example", "ec", S::kUnknown},
      {"[hashed-revoked.example]:2022", "e", S::kRevoked},
      {"hashed-revoked.example", "e", S::kUnknown},
      {"x.ca.example", "d", S::kUnknown},     // so are @cert-authority lines
      {"dev.corp.example", "e", S::kMatch},
      {"bad.corp.example", "e", S::kUnknown},  // negated
      {"corp.example", "e", S::kUnknown},
      {"crlf.example", "c", S::kMatch},  // key_c is revoked only for revoked.example
      {"mixedcase.example", "a", S::kMatch},
      {"ec.example", "ec", S::kMatch},
      {"ec.example", "a", S::kMismatch},
      {"broken.example", "a", S::kUnknown},  // a key that does not decode names nothing
      {"indented.example", "d", S::kMatch},
      {"unknown.example", "a", S::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host_name) + " key_" + c.key);
    const PublicKey k = fixture_key(c.key);
    EXPECT_EQ(lookup_known_host(file, c.host_name, k.type, k.blob), c.want);
  }
}

TEST(KnownHostKeyTypes, ListsTheTypesOfTheHostsEntriesOnce) {
  const std::string file = read_file(kSshFixtures / "known_hosts") + "ec.example " + fixture_key("a").type + " " +
                           fixture_key("a").base64 + "\nec.example " + fixture_key("ec").type + " " +
                           fixture_key("ec").base64 + "\n";
  EXPECT_EQ(known_host_key_types(file, "ec.example"),
            (std::vector<std::string>{"ecdsa-sha2-nistp256", "ssh-ed25519"}));
  EXPECT_EQ(known_host_key_types(file, "hashed.example"), (std::vector<std::string>{"ssh-ed25519"}));
  EXPECT_TRUE(known_host_key_types(file, "revoked.example").empty());
  EXPECT_TRUE(known_host_key_types(file, "unknown.example").empty());
}

TEST(CheckKnownHost, AppendsANewHostOnceWithPrivateModes) {
  TempHome home;
  const PublicKey a = fixture_key("a");
  const auto path = home.path() / ".ssh/known_hosts";

  ASSERT_TRUE(check_known_host("127.0.0.1", 2222, a.type, a.blob).has_value());
  EXPECT_EQ(read_file(path), "[127.0.0.1]:2222 ssh-ed25519 " + a.base64 + "\n");
  EXPECT_EQ(testing::file_mode(home.path() / ".ssh"), 0700u);
  EXPECT_EQ(testing::file_mode(path), 0600u);

  // Known now: accepted without a second entry.
  ASSERT_TRUE(check_known_host("127.0.0.1", 2222, a.type, a.blob).has_value());
  // Port 22 is the plain host, a host of its own.
  ASSERT_TRUE(check_known_host("Host.Example", 22, a.type, a.blob).has_value());
  EXPECT_EQ(read_file(path), "[127.0.0.1]:2222 ssh-ed25519 " + a.base64 + "\nhost.example ssh-ed25519 " +
                                 a.base64 + "\n");
}

TEST(CheckKnownHost, RefusesAChangedKeyAndLeavesTheFileAlone) {
  TempHome home;
  const PublicKey a = fixture_key("a");
  const PublicKey b = fixture_key("b");
  const PublicKey ec = fixture_key("ec");
  const auto path = home.path() / ".ssh/known_hosts";
  write_file(path, "[127.0.0.1]:2222 ssh-ed25519 " + a.base64);  // no final line end

  auto same_type = check_known_host("127.0.0.1", 2222, b.type, b.blob);
  ASSERT_FALSE(same_type.has_value());
  EXPECT_EQ(same_type.error(), changed_text("[127.0.0.1]:2222"));
  EXPECT_EQ(same_type.error(),
            "主机密钥已变更: [127.0.0.1]:2222 的 SSH 主机密钥与 ~/.ssh/known_hosts 中记录的不一致，已拒绝连接。");

  auto other_type = check_known_host("127.0.0.1", 2222, ec.type, ec.blob);
  ASSERT_FALSE(other_type.has_value());
  EXPECT_EQ(other_type.error(), changed_text("[127.0.0.1]:2222"));
  EXPECT_EQ(read_file(path), "[127.0.0.1]:2222 ssh-ed25519 " + a.base64);

  // A new host still goes on a line of its own.
  ASSERT_TRUE(check_known_host("127.0.0.1", 2223, ec.type, ec.blob).has_value());
  EXPECT_EQ(read_file(path), "[127.0.0.1]:2222 ssh-ed25519 " + a.base64 + "\n[127.0.0.1]:2223 " + ec.type + " " +
                                 ec.base64 + "\n");
}

TEST(CheckKnownHost, RefusesARevokedKeyAndLeavesTheFileAlone) {
  TempHome home;
  const PublicKey a = fixture_key("a");
  const PublicKey b = fixture_key("b");
  const auto path = home.path() / ".ssh/known_hosts";
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"unknown host", "@revoked * " + a.type + " " + a.base64 + "\n"},
      {"also listed plainly", "[127.0.0.1]:2222 " + a.type + " " + a.base64 + "\n@revoked [127.0.0.1]:* " + a.type +
                                  " " + a.base64 + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.file);
    auto r = check_known_host("127.0.0.1", 2222, a.type, a.blob);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), revoked_text("[127.0.0.1]:2222"));
    EXPECT_EQ(read_file(path), c.file);
  }
  EXPECT_EQ(revoked_text("[127.0.0.1]:2222"),
            "主机密钥已吊销: [127.0.0.1]:2222 出示的 SSH 主机密钥在 ~/.ssh/known_hosts 中标记为 @revoked，已拒绝连接。");

  // Another key of the host is not touched by the mark.
  write_file(path, "@revoked * " + a.type + " " + a.base64 + "\n");
  ASSERT_TRUE(check_known_host("127.0.0.1", 2222, b.type, b.blob).has_value());
  EXPECT_EQ(read_file(path), "@revoked * " + a.type + " " + a.base64 + "\n[127.0.0.1]:2222 " + b.type + " " +
                                 b.base64 + "\n");
}

TEST(CheckKnownHost, AnEntryThatDoesNotFitLeavesNoPartOfItself) {
  TempHome home;
  const PublicKey a = fixture_key("a");
  const auto path = home.path() / ".ssh/known_hosts";
  const std::string before = "other.example " + a.type + " " + a.base64 + "\n";
  write_file(path, before);
  // The file may grow only into the new key's text: cut there, the line
  // would name a shorter key that the server never shows.
  const std::string entry_start = "[127.0.0.1]:2222 " + a.type + " ";
  const rlim_t limit = before.size() + entry_start.size() + 20;

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) std::_Exit(2);
    const auto r = check_known_host("127.0.0.1", 2222, a.type, a.blob);
    std::_Exit(!r && r.error().starts_with(texts::kKnownHostsUnwritable) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write past the limit was not reported as a failure to write";
  EXPECT_EQ(read_file(path), before);

  // With room again, the host is new, not changed.
  ASSERT_TRUE(check_known_host("127.0.0.1", 2222, a.type, a.blob).has_value());
  EXPECT_EQ(read_file(path), before + entry_start + a.base64 + "\n");
}

TEST(CheckKnownHost, KeepsTheLinesOfAWriterThatTakesNoLock) {
  TempHome home;
  const PublicKey a = fixture_key("a");
  const PublicKey ec = fixture_key("ec");
  const auto path = home.path() / ".ssh/known_hosts";
  write_file(path, "");
  constexpr int kEach = 100;
  // Another program appends its hosts as OpenSSH's client does: a line at a
  // time to the end, without a lock, while we add ours.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kEach; ++i) {
      const std::string line = "other" + std::to_string(i) + ".example " + ec.type + " " + ec.base64 + "\n";
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
      if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::_Exit(1);
      ::close(fd);
    }
    std::_Exit(0);
  }
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(check_known_host("127.0.0.1", static_cast<uint16_t>(2000 + i), a.type, a.blob).has_value());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Every line of both is there, whole. (A blank line may come between:
  // our line starts on a line of its own when the last line looked unended.)
  std::multiset<std::string> want;
  for (int i = 0; i < kEach; ++i) {
    want.insert("[127.0.0.1]:" + std::to_string(2000 + i) + " " + a.type + " " + a.base64);
    want.insert("other" + std::to_string(i) + ".example " + ec.type + " " + ec.base64);
  }
  std::multiset<std::string> lines;
  std::istringstream file(read_file(path));
  for (std::string line; std::getline(file, line);) {
    if (!line.empty()) lines.insert(line);
  }
  EXPECT_TRUE(lines == want) << read_file(path);
}

TEST(CheckKnownHost, RefusesWhenTheFileCannotBeRead) {
  TempHome home;
  const PublicKey a = fixture_key("a");
  std::filesystem::create_directories(home.path() / ".ssh/known_hosts");  // a folder cannot be read as a file
  auto r = check_known_host("127.0.0.1", 2222, a.type, a.blob);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with(texts::kKnownHostsUnreadable)) << r.error();
  EXPECT_NE(r.error().find(".ssh/known_hosts"), std::string::npos) << r.error();
}

TEST(CheckKnownHost, UsesTheTypeTheBlobNames) {
  TempHome home;
  const PublicKey a = fixture_key("a");
  // A caller may name the key by a signature algorithm; the blob's own type decides.
  ASSERT_TRUE(check_known_host("127.0.0.1", 2222, "rsa-sha2-512-or-anything", a.blob).has_value());
  EXPECT_EQ(read_file(home.path() / ".ssh/known_hosts"), "[127.0.0.1]:2222 ssh-ed25519 " + a.base64 + "\n");
}

}  // namespace
}  // namespace orvane::ssh
