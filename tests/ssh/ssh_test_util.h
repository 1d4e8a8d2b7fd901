#pragma once
// Helpers shared by the SSH tests: files, key blobs, configs for the private
// test sshd, and local commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/remote_config.h"
#include "fixtures/sshd_env.h"
#include "support/file_text.h"
#include "ssh/async_texts.h"
#include "ssh/texts.h"
#include "util/base64.h"

namespace orvane::testing {

// The keys and known-hosts files the SSH tests read.
inline const std::filesystem::path kSshFixtures = std::filesystem::path(ORVANE_TESTS_DIR) / "ssh/fixtures";

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Type and decoded blob of an OpenSSH public key line ("type base64 ...").
struct PublicKey {
  std::string type;
  std::vector<uint8_t> blob;
  std::string base64;
};
inline PublicKey parse_public_key(const std::string& line) {
  std::istringstream in(line);
  PublicKey k;
  in >> k.type >> k.base64;
  k.blob = base64_decode(k.base64).value();
  return k;
}

// Runs a local shell command; true when it exits 0.
inline bool run_local(const std::string& command) { return std::system(command.c_str()) == 0; }

// A RemoteConfig for the test sshd; installRoot and the ports are unused.
inline RemoteConfig sshd_config(const SshdEnv& env, std::optional<std::string> password,
                                std::optional<std::string> private_key) {
  RemoteConfig cfg;
  cfg.host = env.host();
  cfg.port = static_cast<uint16_t>(env.port());
  cfg.username = env.user();
  cfg.password = std::move(password);
  cfg.private_key = std::move(private_key);
  cfg.install_root = "~/orvane";
  cfg.remote_port = 1;
  cfg.local_port = 1;
  return cfg;
}

// The fixture's description, or a failed test that says how to get it.
#define ORVANE_REQUIRE_SSHD(var)                                                                       \
  auto var##_loaded = ::orvane::testing::load_sshd_env();                                            \
  if (!var##_loaded) GTEST_FAIL() << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV"; \
  const ::orvane::testing::SshdEnv& var = *var##_loaded

// The decoded output of terminal `id` among recorded events (any event type
// with `name` and JSON `payload`).
template <class Event>
std::string terminal_output(const std::vector<Event>& events, const std::string& id) {
  std::string out;
  for (const auto& e : events) {
    if (e.name != ssh::texts::kEventTerminalOutput || e.payload["id"] != id) continue;
    auto bytes = base64_decode(e.payload["data"].template get<std::string>()).value();
    out.append(bytes.begin(), bytes.end());
  }
  return out;
}

// The statuses terminal `id` reported, in order.
template <class Event>
std::vector<std::string> terminal_statuses(const std::vector<Event>& events, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.name == ssh::texts::kEventTerminalStatus && e.payload["id"] == id) out.push_back(e.payload["status"]);
  }
  return out;
}

// The silence in seconds that an asynchronous connection's keepalive time-out
// text states; nullopt for any other text.
inline std::optional<double> keepalive_timeout_seconds(const std::string& text) {
  const std::string prefix = ssh::async_texts::kKeepaliveTimeoutPrefix;
  if (text.rfind(prefix, 0) != 0 || text.size() < prefix.size() + 3 || text.substr(text.size() - 2) != " s") {
    return std::nullopt;
  }
  const std::string number = text.substr(prefix.size(), text.size() - prefix.size() - 2);
  size_t used = 0;
  try {
    const double seconds = std::stod(number, &used);
    if (used == number.size()) return seconds;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace orvane::testing
