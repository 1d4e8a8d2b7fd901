#pragma once
// What every benchmark here needs: the sshd rig's env file, and the median of
// repeated timed runs.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bench {

// `mib` MiB of xorshift bytes at `path`: the same every run, and nothing a
// compressing link could shrink.
inline void write_pseudo_random_file(const std::filesystem::path& path, uint64_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  uint32_t x = 2463534242u;
  for (uint64_t i = 0; i < mib; ++i) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

inline std::map<std::string, std::string> read_env_file(const char* path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// Points HOME at `home`, a private folder for a benchmark against the test
// sshd described by `env`: its ~/.ssh/known_hosts lists the server and holds
// a copy of the rig's ed25519 key (owner-only), and the XDG folders are
// unset, so that neither the clients nor the program touch the user's own
// files (the program's desktop.log lands there). Gives the key's path.
inline std::filesystem::path use_bench_home(const std::filesystem::path& home,
                                            std::map<std::string, std::string>& env) {
  namespace fs = std::filesystem;
  fs::create_directories(home / ".ssh");
  fs::permissions(home / ".ssh", fs::perms::owner_all);
  fs::copy_file(env["SSHD_KNOWN_HOSTS"], home / ".ssh/known_hosts", fs::copy_options::overwrite_existing);
  const auto key = home / ".ssh/bench_ed25519";
  fs::copy_file(env["SSH_KEY_ED25519"], key, fs::copy_options::overwrite_existing);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  return key;
}

// The start of an OpenSSH command line that logs in to the test sshd with
// `key`, trusting only the known_hosts of use_bench_home and reading no
// config; the caller adds its options and the host.
inline std::vector<std::string> openssh_command(const std::filesystem::path& home, const std::filesystem::path& key,
                                                std::map<std::string, std::string>& env) {
  return {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
          "UserKnownHostsFile=" + (home / ".ssh/known_hosts").string(), "-o", "IdentitiesOnly=yes", "-i", key.string(),
          "-p", env["SSHD_PORT"], "-l", env["SSH_TEST_USER"]};
}

// The median of a non-empty set of figures.
inline double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One timed run: true when it did what it should.
using Run = std::function<bool()>;

// The median in milliseconds of `iterations` runs after one warm-up run;
// nothing when any run fails.
inline std::optional<double> median_ms(const Run& run, int iterations) {
  if (!run()) return std::nullopt;  // warm-up, and a check that it works at all
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return std::nullopt;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return median_of(std::move(ms));
}

}  // namespace orvane::bench
