// Throughput and time to first byte of the loopback tunnel (one SSH session
// per forwarded connection, on the blocking stack) against OpenSSH's
// `ssh -L` (one session for all connections), both to the same local service
// through the same sshd. Prints figures and ratios; asserts nothing.
//
//   tunnel_bench [MIB_PER_TRANSFER] [FIRST_BYTE_SAMPLES]    (256, 30)
//
// Reads the test sshd's description from $ORVANE_SSHD_ENV (as written by
// tests/fixtures/sshd/start_sshd.sh) and logs in with its ed25519 key. HOME is
// pointed at a throw-away folder whose ~/.ssh/known_hosts lists the server.
//
// The service speaks a tiny protocol: "U" + 8-byte length (the client then
// sends that many bytes, the service answers one byte once it has them all),
// "D" + 8-byte length (the service sends that many bytes and closes), "P"
// (the service answers one byte at once).
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/desktop_state.h"
#include "core/remote_config.h"
#include "launch/tunnel.h"
#include "support/free_port.h"
#include "support/loopback_socket.h"
#include "spawned_process.h"
#include "sshd_rig.h"

namespace {

using orvane::testing::connect_loopback;
using orvane::testing::listen_loopback;
using orvane::bench::SpawnedProcess;
using orvane::testing::write_all;

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 1 << 20;

// The local service: a thread per connection, stopped by the destructor
// (the benchmark closes every connection before that).
class Service {
 public:
  Service() : buf_(kChunk, 'x') {
    for (size_t i = 0; i < buf_.size(); ++i) buf_[i] = static_cast<char>((i * 2654435761u) >> 13);
    fd_ = listen_loopback(&port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~Service() {
    done_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  void accept_loop() {
    while (!done_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) connections_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int fd) {
    char op = 0;
    if (::read(fd, &op, 1) == 1) {
      uint64_t n = 0;
      if (op == 'P') {
        write_all(fd, "p", 1);
      } else if (::recv(fd, &n, sizeof n, MSG_WAITALL) == sizeof n) {
        if (op == 'U') {
          std::vector<char> in(kChunk);
          uint64_t got = 0;
          while (got < n) {
            const ssize_t r = ::read(fd, in.data(), std::min<uint64_t>(in.size(), n - got));
            if (r <= 0) break;
            got += static_cast<uint64_t>(r);
          }
          if (got == n) write_all(fd, "k", 1);
        } else if (op == 'D') {
          for (uint64_t sent = 0; sent < n;) {
            const size_t piece = std::min<uint64_t>(buf_.size(), n - sent);
            if (!write_all(fd, buf_.data(), piece)) break;
            sent += piece;
          }
        }
      }
    }
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    ::close(fd);
  }

  std::string buf_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> done_{false};
  std::thread thread_;
  std::vector<std::thread> connections_;  // only the accept thread adds
};

// One upload or download of `bytes` through local port `port`; false when it
// did not complete.
bool transfer(uint16_t port, char op, uint64_t bytes) {
  const int fd = connect_loopback(port, true);
  if (fd < 0) return false;
  char head[1 + sizeof bytes];
  head[0] = op;
  std::memcpy(head + 1, &bytes, sizeof bytes);
  bool ok = write_all(fd, head, sizeof head);
  std::vector<char> buf(kChunk, 'u');
  if (ok && op == 'U') {
    for (uint64_t sent = 0; ok && sent < bytes;) {
      const size_t piece = std::min<uint64_t>(buf.size(), bytes - sent);
      ok = write_all(fd, buf.data(), piece);
      sent += piece;
    }
    char answer = 0;
    ok = ok && ::read(fd, &answer, 1) == 1 && answer == 'k';
  } else if (ok) {
    uint64_t got = 0;
    for (ssize_t r; (r = ::read(fd, buf.data(), buf.size())) > 0;) got += static_cast<uint64_t>(r);
    ok = got == bytes;
  }
  ::close(fd);
  return ok;
}

// MB/s (10^6 bytes) of `connections` parallel transfers of `bytes` each.
std::optional<double> throughput(uint16_t port, char op, uint64_t bytes, int connections) {
  std::atomic<bool> ok{true};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      if (!transfer(port, op, bytes)) ok = false;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!ok) return std::nullopt;
  return static_cast<double>(bytes) * connections / seconds / 1e6;
}

// Median milliseconds from connect to the first byte of the answer.
std::optional<double> first_byte_ms(uint16_t port, int samples) {
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    const auto start = Clock::now();
    const int fd = connect_loopback(port, true);
    if (fd < 0) return std::nullopt;
    char c = 0;
    const bool ok = write_all(fd, "P", 1) && ::read(fd, &c, 1) == 1 && c == 'p';
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    ::close(fd);
    if (!ok) return std::nullopt;
  }
  std::sort(ms.begin(), ms.end());
  return ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2;
}

bool wait_until_forwarding(uint16_t port, const SpawnedProcess& ssh) {
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline && ssh.running()) {
    if (first_byte_ms(port, 1)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
  const int samples = argc > 2 ? std::max(1, std::atoi(argv[2])) : 30;
  // A private HOME for both clients; the desktop log of the tunnel lands
  // there too.
  auto rig = orvane::bench::open_sshd_rig("tunnel-bench", "bench/tunnel_bench.sh");
  if (!rig) return 2;
  Service service;
  orvane::RemoteConfig& cfg = rig->cfg;
  cfg.remote_port = service.port();

  int status = 0;
  {
    auto state = std::make_unique<orvane::DesktopState>();
    const std::string url = "http://127.0.0.1:" + std::to_string(cfg.local_port) + "/";
    if (auto started = orvane::launch::ensure_tunnel(*state, cfg, url, url); !started) {
      std::fprintf(stderr, "tunnel: %s\n", started.error().text().c_str());
      return 1;
    }
    const uint16_t ssh_port = orvane::testing::free_local_port();
    SpawnedProcess ssh(rig->openssh_forward_command(ssh_port, service.port()));
    if (!wait_until_forwarding(ssh_port, ssh)) {
      std::fprintf(stderr, "ssh -L did not start forwarding\n");
      status = 1;
    } else if (!transfer(cfg.local_port, 'D', 1 << 20) || !transfer(ssh_port, 'D', 1 << 20)) {
      std::fprintf(stderr, "a warm-up transfer failed\n");
      status = 1;
    } else {
      const uint64_t bytes = mib << 20;
      std::printf("tunnel vs ssh -L (%s:%u as %s; %llu MiB per transfer, MB = 10^6 bytes)\n", cfg.host.c_str(),
                  cfg.port, cfg.username.c_str(), static_cast<unsigned long long>(mib));
      std::printf("  %-34s %12s %12s %8s\n", "", "tunnel", "ssh -L", "ratio");
      const auto row = [&](const char* name, std::optional<double> ours, std::optional<double> theirs,
                           const char* unit) {
        const auto cell = [unit](std::optional<double> v) {
          char text[32];
          if (v) {
            std::snprintf(text, sizeof text, "%.1f %s", *v, unit);
          } else {
            std::snprintf(text, sizeof text, "failed");
          }
          return std::string(text);
        };
        char ratio[16] = "-";
        if (ours && theirs) std::snprintf(ratio, sizeof ratio, "%.2fx", *ours / *theirs);
        std::printf("  %-34s %12s %12s %8s\n", name, cell(ours).c_str(), cell(theirs).c_str(), ratio);
        std::fflush(stdout);
      };
      for (const auto& [name, op, connections] :
           {std::tuple{"1 connection, upload", 'U', 1}, std::tuple{"1 connection, download", 'D', 1},
            std::tuple{"4 connections, upload (sum)", 'U', 4}, std::tuple{"4 connections, download (sum)", 'D', 4}}) {
        const auto ours = throughput(cfg.local_port, op, bytes, connections);
        const auto theirs = throughput(ssh_port, op, bytes, connections);
        row(name, ours, theirs, "MB/s");
      }
      const auto ours = first_byte_ms(cfg.local_port, samples);
      const auto theirs = first_byte_ms(ssh_port, samples);
      std::printf("  %-34s %12s %12s %8s\n", "first byte, fresh connection", "", "", "");
      row("  median (ratio: tunnel/ssh -L)", ours, theirs, "ms");
    }
    state->workers.shutdown(std::chrono::seconds(5));
  }
  std::error_code ec;
  std::filesystem::remove_all(rig->home, ec);
  return status;
}
