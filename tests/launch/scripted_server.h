#pragma once
// A loopback TCP server for the service proxy and download tests: each
// accepted connection runs the test's own handler on a thread of its own, so
// a test can answer slowly, stall, break off midway or hold several answers
// until they have all started. The destructor shuts every connection down
// (which wakes a handler blocked in recv or send), then joins the accept
// thread and every handler thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_socket.h"

namespace orvane::testing {

class ScriptedServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit ScriptedServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedServer() {
    stop_ = true;
    accept_thread_.join();
    {
      std::lock_guard lock(mutex_);
      for (int fd : live_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
    ::close(listen_fd_);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }
  bool stopping() const { return stop_; }

 private:
  void accept_loop() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      live_.insert(fd);
      handlers_.emplace_back([this, fd] {
        handler_(fd);
        std::lock_guard done(mutex_);
        live_.erase(fd);
        ::close(fd);
      });
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mutex_;
  std::set<int> live_;
  std::list<std::thread> handlers_;
  std::thread accept_thread_;
};

// ---- Socket helpers for handlers and clients --------------------------------

// Reads until the end of an HTTP head ("\r\n\r\n"); the head (without the
// blank line) and whatever came after it. nullopt on close or time-out.
struct ReadHead {
  std::string head;
  std::string rest;
};
inline std::optional<ReadHead> read_http_head(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::string data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  while (data.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  const size_t end = data.find("\r\n\r\n");
  return ReadHead{data.substr(0, end), data.substr(end + 4)};
}

// Reads exactly `n` more bytes after `have`; false on close or time-out.
inline bool read_exact(int fd, std::string& have, size_t n,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf(65536, '\0');
  while (have.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t r = ::recv(fd, buf.data(), std::min(buf.size(), n - have.size()), 0);
    if (r <= 0) return false;
    have.append(buf.data(), static_cast<size_t>(r));
  }
  return true;
}

// Everything until the peer closes; nullopt on time-out.
inline std::optional<std::string> read_to_close(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf(65536, '\0');
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    if (r == 0) return out;
    if (r < 0) return errno == ECONNRESET ? std::optional<std::string>(out) : std::nullopt;
    out.append(buf.data(), static_cast<size_t>(r));
  }
}

// A port that was free a moment ago (bound and released at once).
inline uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// The value of header `name` (exact case) in a head, or "".
inline std::string head_header(const std::string& head, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = head.find(key);
  if (at == std::string::npos) return {};
  const size_t start = at + key.size();
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace orvane::testing
