// What an idle connection costs: the CPU time of the whole process, and its
// wake-ups (voluntary context switches), over a stretch in which nothing
// moves, for a tunnel holding 6 idle TCP connections (a page's keep-alive and
// live-update sockets), the same tunnel with none, and one SSH terminal at its
// prompt; beside OpenSSH on the same sshd in the same stretch: `ssh -N -L`
// holding as many idle connections, and `ssh -tt` at a prompt. Prints figures;
// asserts nothing. The goal: under 0.1 CPU-s in 20 s with the 6 connections,
// and with the terminal.
//
//   idle_bench [SECONDS]    (20)
//
// Reads the test sshd's description from $ORVANE_SSHD_ENV (as written by
// tests/fixtures/sshd/start_sshd.sh) and logs in with its ed25519 key. HOME is
// pointed at a throw-away folder whose ~/.ssh/known_hosts lists the server.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/desktop_state.h"
#include "core/remote_config.h"
#include "launch/tunnel.h"
#include "lib/headless_host.h"
#include "support/free_port.h"
#include "support/loopback_socket.h"
#include "spawned_process.h"
#include "ssh/terminal.h"
#include "sshd_rig.h"
#include "ssh/texts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvane::testing::connect_loopback;
using orvane::bench::SpawnedProcess;
constexpr int kConnections = 6;

// The service behind both forwards: each connection answers "P" with "p",
// then waits, blocked in a read, until the client closes it. Nothing of it
// wakes while the connections are idle.
class IdleService {
 public:
  IdleService() {
    fd_ = orvane::testing::listen_loopback(&port_);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  // The benchmark closes every connection first.
  ~IdleService() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the blocked accept
    accept_thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex_);
      connections_.emplace_back([c] {
        char byte = 0;
        if (::read(c, &byte, 1) == 1 && byte == 'P') orvane::testing::write_all(c, "p", 1);
        while (::read(c, &byte, 1) > 0) {
        }
        ::close(c);
      });
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> connections_;  // guarded by mutex_
};

// CPU seconds and wake-ups of a process so far.
struct Usage {
  double cpu_seconds = 0;
  long wakeups = 0;
};

Usage operator-(const Usage& a, const Usage& b) { return {a.cpu_seconds - b.cpu_seconds, a.wakeups - b.wakeups}; }

Usage own_usage() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_nvcsw};
}

// Of another process, every thread of it, from /proc.
Usage usage_of(pid_t pid) {
  Usage u;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command's closing parenthesis; utime and stime are
    // the 12th and 13th of them.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    if (fields.size() > 12) {
      u.cpu_seconds += static_cast<double>(std::stol(fields[11]) + std::stol(fields[12])) /
                       static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    std::ifstream status(task.path() / "status");
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) u.wakeups += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return u;
}

// `count` connections through local port `port`, each past one round trip
// (so the forward behind it is up), or nothing when one fails.
std::vector<int> open_idle_connections(uint16_t port, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_loopback(port, true);
    char answer = 0;
    if (fd < 0 || !orvane::testing::write_all(fd, "P", 1) || ::read(fd, &answer, 1) != 1 || answer != 'p') {
      if (fd >= 0) ::close(fd);
      for (int f : fds) ::close(f);
      return {};
    }
    fds.push_back(fd);
  }
  return fds;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

// A forward of `ssh -N -L` answers once it is up.
bool wait_until_forwarding(uint16_t port, const SpawnedProcess& ssh) {
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline && ssh.running()) {
    auto fds = open_idle_connections(port, 1);
    if (!fds.empty()) {
      close_all(fds);
      return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool terminal_at_prompt(const orvane::HeadlessHost& host) {
  const auto deadline = Clock::now() + 15s;
  while (Clock::now() < deadline) {
    bool connected = false;
    bool output = false;
    for (const auto& e : host.events()) {
      if (e.name == orvane::ssh::texts::kEventTerminalStatus && e.payload["status"] == "connected") connected = true;
      if (e.name == orvane::ssh::texts::kEventTerminalOutput) output = true;
    }
    if (connected && output) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string cell(const Usage& u) {
  char text[48];
  std::snprintf(text, sizeof text, "%.2f CPU-s, %5ld wake-ups", u.cpu_seconds, u.wakeups);
  return text;
}

void row(const char* name, const Usage& ours, const std::string& theirs) {
  std::printf("  %-32s %-28s %s\n", name, cell(ours).c_str(), theirs.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const auto stretch = std::chrono::seconds(seconds);
  auto rig = orvane::bench::open_sshd_rig("idle-bench", "bench/idle_bench.sh");
  if (!rig) return 2;
  IdleService service;
  orvane::RemoteConfig& cfg = rig->cfg;
  cfg.remote_port = service.port();

  int status = 0;
  {
    orvane::HeadlessHost host;
    auto state = std::make_unique<orvane::DesktopState>();
    const std::string url = "http://127.0.0.1:" + std::to_string(cfg.local_port) + "/";
    if (auto started = orvane::launch::ensure_tunnel(*state, cfg, url, url); !started) {
      std::fprintf(stderr, "tunnel: %s\n", started.error().text().c_str());
      return 1;
    }
    const uint16_t ssh_port = orvane::testing::free_local_port();
    SpawnedProcess forward(rig->openssh_forward_command(ssh_port, service.port()));

    std::printf("idle for %d s on %s:%u as %s: CPU time of the whole process and its wake-ups\n", seconds,
                cfg.host.c_str(), cfg.port, cfg.username.c_str());
    std::printf("  %-32s %-28s %s\n", "", "this program", "OpenSSH");
    auto ours = open_idle_connections(cfg.local_port, kConnections);
    std::vector<int> theirs;
    if (ours.empty() || !wait_until_forwarding(ssh_port, forward) ||
        (theirs = open_idle_connections(ssh_port, kConnections)).empty()) {
      std::fprintf(stderr, "a forward did not carry a round trip\n");
      status = 1;
    } else {
      // Both hold their connections through the same stretch; the first
      // keepalives and their answers pass before it.
      std::this_thread::sleep_for(1s);
      const Usage own = own_usage();
      const Usage ssh = usage_of(forward.pid());
      std::this_thread::sleep_for(stretch);
      row("tunnel, 6 idle connections", own_usage() - own, cell(usage_of(forward.pid()) - ssh) + "  (ssh -N -L)");
    }
    close_all(ours);
    close_all(theirs);

    if (status == 0) {
      // The relays end once both directions have; the listener stays.
      std::this_thread::sleep_for(2s);
      const Usage own = own_usage();
      std::this_thread::sleep_for(stretch);
      row("tunnel, no connection", own_usage() - own, "-");
    }
    (void)orvane::launch::disconnect_tunnel(*state, cfg.local_port);

    if (status == 0) {
      auto shell_argv = rig->openssh_command();
      shell_argv.insert(shell_argv.end(), {"-tt", cfg.host});
      SpawnedProcess shell(std::move(shell_argv), /*piped_stdin=*/true);
      orvane::ssh::SshTerminalStartRequest req{"bench", cfg, std::nullopt, std::nullopt};
      if (auto started = orvane::ssh::start_ssh_terminal(host, *state, req); !started || !terminal_at_prompt(host)) {
        std::fprintf(stderr, "the terminal did not reach its prompt\n");
        status = 1;
      } else {
        // Both logged in by now; the prompt and the first keepalive pass.
        std::this_thread::sleep_for(2s);
        const Usage own = own_usage();
        const Usage ssh = usage_of(shell.pid());
        std::this_thread::sleep_for(stretch);
        const Usage shell_used = usage_of(shell.pid()) - ssh;
        row("terminal at its prompt", own_usage() - own,
            shell.running() ? cell(shell_used) + "  (ssh -tt)" : std::string("ssh -tt ended early"));
      }
      (void)orvane::ssh::stop_ssh_terminal(*state, "bench");
    }
    state->workers.shutdown(5s);
  }
  std::error_code ec;
  std::filesystem::remove_all(rig->home, ec);
  return status;
}
