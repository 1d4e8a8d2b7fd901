#pragma once
// What a benchmark against the private test sshd (tests/fixtures/sshd, which
// bench/sshd_bench.sh starts) begins with: the rig's description, a private
// HOME whose known_hosts lists the server, a copy of the rig's ed25519 key, the
// RemoteConfig that logs in with it, and OpenSSH's command line for the same
// login.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/remote_config.h"
#include "support/free_port.h"

namespace orvane::bench {

struct SshdRig {
  std::map<std::string, std::string> env;
  // HOME points here (the XDG folders are unset), so that neither the
  // clients nor the program touch the user's own files; the program's
  // desktop.log lands here too. The benchmark removes it at the end.
  std::filesystem::path home;
  std::filesystem::path key;
  // The rig's host, port and user with `key`; installRoot "~", a free local
  // port, and the remote port left to the benchmark's own service.
  RemoteConfig cfg;

  // The start of an OpenSSH command line for the same login, trusting only
  // the private known_hosts and reading no config; the caller adds its
  // options and the host.
  std::vector<std::string> openssh_command() const {
    return {"ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
            "UserKnownHostsFile=" + (home / ".ssh/known_hosts").string(), "-o", "IdentitiesOnly=yes", "-i",
            key.string(), "-p", std::to_string(cfg.port), "-l", cfg.username};
  }

  // OpenSSH forwarding 127.0.0.1:`local_port` to 127.0.0.1:`remote_port` on
  // the server, as `ssh -N -L` does, the peer the program's tunnel is held
  // against.
  std::vector<std::string> openssh_forward_command(uint16_t local_port, uint16_t remote_port) const {
    auto argv = openssh_command();
    argv.insert(argv.end(), {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                             "127.0.0.1:" + std::to_string(local_port) + ":127.0.0.1:" + std::to_string(remote_port),
                             cfg.host});
    return argv;
  }
};

// Reads $ORVANE_SSHD_ENV and makes the private HOME, a folder named after
// `name` in the temporary folder. Nothing, with a line on stderr naming
// `script`, when the variable is not set.
inline std::optional<SshdRig> open_sshd_rig(const std::string& name, const std::string& script) {
  namespace fs = std::filesystem;
  const char* env_path = std::getenv("ORVANE_SSHD_ENV");
  if (env_path == nullptr) {
    std::fprintf(stderr, "ORVANE_SSHD_ENV is not set (%s sets it)\n", script.c_str());
    return std::nullopt;
  }
  SshdRig rig;
  rig.env = read_env_file(env_path);
  rig.home = fs::temp_directory_path() / ("orvane-" + name + "-" + std::to_string(::getpid()));
  fs::create_directories(rig.home / ".ssh");
  fs::permissions(rig.home / ".ssh", fs::perms::owner_all);
  fs::copy_file(rig.env["SSHD_KNOWN_HOSTS"], rig.home / ".ssh/known_hosts", fs::copy_options::overwrite_existing);
  rig.key = rig.home / ".ssh/bench_ed25519";
  fs::copy_file(rig.env["SSH_KEY_ED25519"], rig.key, fs::copy_options::overwrite_existing);
  fs::permissions(rig.key, fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("HOME", rig.home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");

  rig.cfg.host = rig.env["SSHD_HOST"];
  rig.cfg.port = static_cast<uint16_t>(std::stoi(rig.env["SSHD_PORT"]));
  rig.cfg.username = rig.env["SSH_TEST_USER"];
  rig.cfg.private_key = rig.key.string();
  rig.cfg.install_root = "~";
  rig.cfg.local_port = orvane::testing::free_local_port();
  return rig;
}

}  // namespace orvane::bench
