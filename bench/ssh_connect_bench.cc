// Time to open an SSH session and run `uname -sm`, for the blocking stack
// (libssh2), the asynchronous stack (libssh) and OpenSSH's `ssh` client, all
// against the same server. Prints the median of each and its ratio to
// OpenSSH; asserts nothing.
//
//   ssh_connect_bench [ITERATIONS]
//
// Reads the test sshd's description from $ORVANE_SSHD_ENV (as written by
// tests/fixtures/sshd/start_sshd.sh) and logs in with its ed25519 key. HOME is
// pointed at a throw-away folder whose ~/.ssh/known_hosts lists the server.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/remote_config.h"
#include "ssh/blocking_session.h"
#include "ssh/remote_command.h"
#if __has_include("ssh/async_exec.h")
#include "ssh/async_exec.h"
#define ORVANE_HAVE_ASYNC_STACK 1
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

using orvane::bench::median_ms;
using orvane::bench::read_env_file;
using orvane::bench::Run;

bool expected_uname(std::string_view out) { return out.starts_with("Linux ") && out.ends_with("\n"); }

// Runs argv with stdout into a pipe; true when it exits 0 with uname's line.
bool run_process(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && expected_uname(out);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const char* env_path = std::getenv("ORVANE_SSHD_ENV");
  if (env_path == nullptr) {
    std::fprintf(stderr, "ORVANE_SSHD_ENV is not set (bench/ssh_connect_bench.sh sets it)\n");
    return 2;
  }
  auto env = read_env_file(env_path);

  // A private HOME whose known_hosts lists the server, for all three clients.
  const auto home = std::filesystem::temp_directory_path() / ("orvane-bench-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home / ".ssh");
  std::filesystem::permissions(home / ".ssh", std::filesystem::perms::owner_all);
  std::filesystem::copy_file(env["SSHD_KNOWN_HOSTS"], home / ".ssh/known_hosts",
                             std::filesystem::copy_options::overwrite_existing);
  // ssh insists on a private key file only its owner can read.
  const auto key = home / ".ssh/bench_ed25519";
  std::filesystem::copy_file(env["SSH_KEY_ED25519"], key, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ::setenv("HOME", home.c_str(), 1);

  orvane::RemoteConfig cfg;
  cfg.host = env["SSHD_HOST"];
  cfg.port = static_cast<uint16_t>(std::stoi(env["SSHD_PORT"]));
  cfg.username = env["SSH_TEST_USER"];
  cfg.private_key = key.string();
  cfg.install_root = "~";

  const Run blocking = [&] {
    auto session = orvane::ssh::open_ssh_session(cfg);
    if (!session) {
      std::fprintf(stderr, "blocking: %s\n", session.error().text().c_str());
      return false;
    }
    auto out = orvane::ssh::run_remote_command(*session, "uname -sm");
    return out && out->exit_status == 0 && expected_uname(out->output);
  };
#ifdef ORVANE_HAVE_ASYNC_STACK
  const Run async = [&] {
    auto out = orvane::ssh::async_run_command(cfg, "uname -sm");
    if (!out) std::fprintf(stderr, "async: %s\n", out.error().text().c_str());
    return out && out->exit_status == 0 && expected_uname(out->output);
  };
#endif
  const std::vector<std::string> ssh_argv = {
      "ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
      "-o", "UserKnownHostsFile=" + (home / ".ssh/known_hosts").string(), "-o", "IdentitiesOnly=yes",
      "-i", cfg.private_key.value(), "-p", std::to_string(cfg.port), "-l", cfg.username, cfg.host, "uname -sm"};
  const Run openssh = [&] { return run_process(ssh_argv); };

  std::printf("open a session and run `uname -sm` (%s:%u as %s, median of %d)\n", cfg.host.c_str(), cfg.port,
              cfg.username.c_str(), iterations);
  const auto reference = median_ms(openssh, iterations);
  const auto print = [&](const char* name, std::optional<double> ms) {
    if (!ms) {
      std::printf("  %-30s %10s\n", name, "n/a");
    } else if (reference) {
      std::printf("  %-30s %8.1f ms  %5.2fx OpenSSH\n", name, *ms, *ms / *reference);
    } else {
      std::printf("  %-30s %8.1f ms\n", name, *ms);
    }
  };
  print("blocking stack (libssh2)", median_ms(blocking, iterations));
#ifdef ORVANE_HAVE_ASYNC_STACK
  print("async stack (libssh)", median_ms(async, iterations));
#else
  print("async stack (libssh)", std::nullopt);
#endif
  print("OpenSSH ssh", reference);

  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
