// Two figures of the deployment against a private sshd on 127.0.0.1, each
// beside OpenSSH doing the same; prints medians and ratios, asserts nothing.
//
//   1. Uploading a package of MIB MiB (default 64): upload_package (SCP over
//      a libssh2 exec channel) on a new session, its opening included as scp's is, and on a
//      session that has carried earlier uploads, against OpenSSH's `scp`
//      (its default SFTP protocol, and `scp -O`, the SCP protocol). Goal:
//      ours ≤ 1.0× scp. A deployment uploads on a session that has carried
//      only small commands, so the new-session figure is the one to compare.
//      Then both on a new session through a relay that delays every byte by
//      10 ms each way, against `scp -O`.
//   2. A Quick-mode ensure_remote_server on a healthy, matching service (on an
//      open session, and with the session's opening included) against
//      `ssh host true`. Goal: ≤ 2×.
//
//   deploy_bench [MIB] [ITERATIONS]    (64, 7)
//
// Reads the test sshd's description from $ORVANE_SSHD_ENV and the fixture
// service packages from $ORVANE_SERVICE_PACKAGES (bench/deploy_bench.sh sets
// both) and serves them with the test release server. HOME is pointed at a
// throw-away folder whose ~/.ssh/known_hosts lists the server.
#include <fcntl.h>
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
#include <string>
#include <vector>

#include "bench_util.h"
#include "core/remote_config.h"
#include "launch/ensure_remote_server.h"
#include "launch/package_cache.h"
#include "launch/package_upload.h"
#include "lib/headless_host.h"
#include "ssh/blocking_session.h"
#include "ssh/remote_command.h"
#include "ssh/tcp_relay.h"
#include "support/free_port.h"
#include "support/release_server.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kToken = "deploy-bench-token-0123456789-abcdefghijklmn";

using orvane::bench::median_ms;
using orvane::bench::read_env_file;
using orvane::bench::Run;

// Runs argv with its output thrown away; true when it exits 0.
bool run_process(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string remote_output(orvane::ssh::BlockingSshSession& session, const std::string& command) {
  auto r = orvane::ssh::run_remote_command(session, command);
  if (!r || r->exit_status != 0) return {};
  std::string out = r->output;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void print_row(const char* name, std::optional<double> ms, std::optional<double> reference, const char* against) {
  if (!ms) {
    std::printf("  %-44s %10s\n", name, "n/a");
  } else if (reference) {
    std::printf("  %-44s %9.1f ms  %5.2fx %s\n", name, *ms, *ms / *reference, against);
  } else {
    std::printf("  %-44s %9.1f ms\n", name, *ms);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
  const int iterations = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const char* env_path = std::getenv("ORVANE_SSHD_ENV");
  const char* packages = std::getenv("ORVANE_SERVICE_PACKAGES");
  if (env_path == nullptr || packages == nullptr) {
    std::fprintf(stderr, "ORVANE_SSHD_ENV or ORVANE_SERVICE_PACKAGES is not set (bench/deploy_bench.sh sets them)\n");
    return 2;
  }
  auto env = read_env_file(env_path);

  // A private HOME: known_hosts for every client, the package cache and
  // desktop.log of the deployment.
  const auto home = fs::temp_directory_path() / ("orvane-deploy-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / ".ssh");
  fs::permissions(home / ".ssh", fs::perms::owner_all);
  fs::copy_file(env["SSHD_KNOWN_HOSTS"], home / ".ssh/known_hosts", fs::copy_options::overwrite_existing);
  const auto key = home / ".ssh/bench_ed25519";
  fs::copy_file(env["SSH_KEY_ED25519"], key, fs::copy_options::overwrite_existing);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("ORVANE_DEV_DEV_RELEASE_PACKAGE");

  orvane::RemoteConfig cfg;
  cfg.host = env["SSHD_HOST"];
  cfg.port = static_cast<uint16_t>(std::stoi(env["SSHD_PORT"]));
  cfg.username = env["SSH_TEST_USER"];
  cfg.private_key = key.string();
  orvane::HeadlessHost host;

  auto opened = orvane::ssh::open_ssh_session(cfg);
  if (!opened) {
    std::fprintf(stderr, "ssh: %s\n", opened.error().text().c_str());
    return 1;
  }
  orvane::ssh::BlockingSshSession session = std::move(*opened);
  const std::string remote_dir = remote_output(session, "mktemp -d \"$HOME/orvane-deploy-bench.XXXXXX\"");
  if (remote_dir.empty()) {
    std::fprintf(stderr, "cannot make a remote folder\n");
    return 1;
  }
  const std::string q_dir = orvane::ssh::shell_quote(remote_dir);

  const std::vector<std::string> ssh_options = {"-F", "/dev/null",
                                                "-o", "BatchMode=yes",
                                                "-o", "StrictHostKeyChecking=yes",
                                                "-o", "UserKnownHostsFile=" + (home / ".ssh/known_hosts").string(),
                                                "-o", "IdentitiesOnly=yes",
                                                "-i", key.string()};
  const auto command = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ssh_options.begin(), ssh_options.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };

  // ---- 1. Upload ----
  const fs::path package = home / "package.tar.gz";
  orvane::bench::write_pseudo_random_file(package, mib);
  const std::string package_sha = orvane::launch::sha256_file(package).value_or("");
  const std::string ours_path = remote_dir + "/ours.tar.gz";
  const Run ours = [&] {
    auto r = orvane::launch::upload_package(session, package, ours_path, host);
    if (!r) std::fprintf(stderr, "upload: %s\n", r.error().text().c_str());
    return r.has_value();
  };
  const Run ours_fresh = [&] {
    auto s = orvane::ssh::open_ssh_session(cfg);
    if (!s) return false;
    return orvane::launch::upload_package(*s, package, ours_path, host).has_value();
  };
  const std::string target = cfg.username + "@" + cfg.host + ":";
  const Run scp_default = [&] {
    return run_process(command(
        {"scp", "-q"}, {"-P", std::to_string(cfg.port), package.string(), target + remote_dir + "/scp.tar.gz"}));
  };
  const Run scp_legacy = [&] {
    return run_process(command({"scp", "-q", "-O"}, {"-P", std::to_string(cfg.port), package.string(),
                                                     target + remote_dir + "/scp-O.tar.gz"}));
  };

  std::printf("upload a %llu MiB package (%s:%u as %s, median of %d)\n", static_cast<unsigned long long>(mib),
              cfg.host.c_str(), cfg.port, cfg.username.c_str(), iterations);
  const auto scp_ms = median_ms(scp_default, iterations);
  const auto ours_ms = median_ms(ours, iterations);
  const auto ours_fresh_ms = median_ms(ours_fresh, iterations);
  const auto scp_o_ms = median_ms(scp_legacy, iterations);
  print_row("upload_package, new session (opening incl.)", ours_fresh_ms, scp_ms, "scp");
  print_row("upload_package, session after earlier uploads", ours_ms, scp_ms, "scp");
  print_row("OpenSSH scp (SFTP protocol)", scp_ms, std::nullopt, "");
  print_row("OpenSSH scp -O (SCP protocol)", scp_o_ms, scp_ms, "scp");
  for (const char* name : {"ours.tar.gz", "scp.tar.gz", "scp-O.tar.gz"}) {
    const std::string sum = remote_output(session, "sha256sum " + q_dir + "/" + name).substr(0, 64);
    if (sum != package_sha) std::printf("  !! %s arrived with sha256 %s\n", name, sum.c_str());
  }
  (void)orvane::ssh::run_remote_command(session, "rm -f " + q_dir + "/*.tar.gz");

  // The same through a relay that delays every byte 10 ms each way, a
  // link with a round trip of 20 ms.
  {
    orvane::testing::TcpRelay relay(cfg.port);
    relay.set_delay(std::chrono::milliseconds(10));
    orvane::RemoteConfig via = cfg;
    via.port = relay.port();
    const Run ours_relayed = [&] {
      auto s = orvane::ssh::open_ssh_session(via);
      if (!s) return false;
      return orvane::launch::upload_package(*s, package, ours_path, host).has_value();
    };
    const Run scp_relayed = [&] {
      return run_process(command({"scp", "-q", "-O"}, {"-P", std::to_string(via.port), "-o",
                                                       "HostKeyAlias=[" + cfg.host + "]:" + std::to_string(cfg.port),
                                                       package.string(), target + remote_dir + "/scp-O.tar.gz"}));
    };
    std::printf("the same through a relay delaying 10 ms each way (median of %d)\n", iterations);
    const auto relayed_scp_ms = median_ms(scp_relayed, iterations);
    print_row("upload_package, new session (opening incl.)", median_ms(ours_relayed, iterations), relayed_scp_ms,
              "scp -O");
    print_row("OpenSSH scp -O (SCP protocol)", relayed_scp_ms, std::nullopt, "");
    for (const char* name : {"ours.tar.gz", "scp-O.tar.gz"}) {
      const std::string sum = remote_output(session, "sha256sum " + q_dir + "/" + name).substr(0, 64);
      if (sum != package_sha) std::printf("  !! %s arrived with sha256 %s\n", name, sum.c_str());
    }
    (void)orvane::ssh::run_remote_command(session, "rm -f " + q_dir + "/*.tar.gz");
  }

  // ---- 2. Quick ensure_remote_server ----
  orvane::testing::TestReleaseServer server(packages);
  ::setenv("ORVANE_DEV_RELEASE_SERVER", server.host_port().c_str(), 1);
  cfg.install_root = remote_dir + "/service";
  // The machine is this one (the private sshd on 127.0.0.1): a port below the
  // ephemeral range, which the bench's own SSH connections cannot take first.
  cfg.remote_port = orvane::testing::free_local_port();
  cfg.auth_username = "bench";
  cfg.auth_password = "bench password";
  auto deployed =
      orvane::launch::ensure_remote_server(session, cfg, host, orvane::launch::LaunchMode::UpgradeIfNeeded, kToken);
  if (!deployed) {
    std::fprintf(stderr, "deployment: %s\n", deployed.error().text().c_str());
  } else {
    const Run quick = [&] {
      auto r = orvane::launch::ensure_remote_server(session, cfg, host, orvane::launch::LaunchMode::Quick, kToken);
      return r && r->starts_with("quick connect:");
    };
    const Run quick_fresh = [&] {
      auto s = orvane::ssh::open_ssh_session(cfg);
      if (!s) return false;
      auto r = orvane::launch::ensure_remote_server(*s, cfg, host, orvane::launch::LaunchMode::Quick, kToken);
      return r && r->starts_with("quick connect:");
    };
    const Run ssh_true = [&] {
      return run_process(command({"ssh"}, {"-p", std::to_string(cfg.port), "-l", cfg.username, cfg.host, "true"}));
    };
    std::printf("Quick-mode ensure_remote_server on a healthy service (median of %d)\n", iterations);
    const auto ssh_ms = median_ms(ssh_true, iterations);
    print_row("ensure_remote_server Quick, open session", median_ms(quick, iterations), ssh_ms, "ssh true");
    print_row("ensure_remote_server Quick, opening incl.", median_ms(quick_fresh, iterations), ssh_ms,
              "ssh true");
    print_row("OpenSSH ssh host true", ssh_ms, std::nullopt, "");
  }

  // The service the deployment started, then the remote folder.
  (void)orvane::ssh::run_remote_command(session,
                                        "f=" + orvane::ssh::shell_quote(cfg.install_root + "/run/service.pid") +
                                            "; [ -f \"$f\" ] && kill $(cat \"$f\"); sleep 0.2; rm -rf " + q_dir);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
