#pragma once
// The two ends a tunnel test needs around the tunnel: a small HTTP/1.1
// service on 127.0.0.1 (the "service on the machine" the tunnel forwards to,
// reached through the private sshd) and a client that talks to the tunnel's
// local port over plain sockets.
//
// The service answers one request per connection and then closes it, with a
// thread per connection; its destructor shuts every connection down and
// joins every thread. Routes:
//   GET  /which          its name
//   POST /sha256         "<sha256 of the body> <length>", after the whole body
//   POST /echo           the body back, piece by piece while it arrives
//   GET  /stream/<n>     n pattern bytes (pattern_bytes), in 64 KiB writes
//   GET  /cut/<n>        claims 2n bytes, sends n pattern bytes, then closes
//   GET  /hold           "first\n", then "second\n" once release_holds() ran
//   POST /both/<n>       both ways at once: n pattern bytes while the body
//                        still comes, then, after the whole body, "\n<sha256
//                        of the body> <length>"; with "?held" the pattern
//                        waits for release_holds(). The answer's head has
//                        no length: its end is the connection's.
//   POST /exchange       round trips until the client closes: 16 bytes (the
//                        sizes of a request and of its answer, two
//                        little-endian 64-bit numbers), the request
//                        (pattern_bytes from 0), then the answer
//                        (pattern_bytes from the request's size); a request
//                        that is not what it should be closes the connection
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/loopback_socket.h"
#include "util/sha256.h"
#include "util/unique_fd.h"

namespace orvane::testing {

// `n` bytes of a fixed, non-repeating pattern starting at `offset`.
inline std::string pattern_bytes(size_t offset, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    uint64_t x = (offset + i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

class TunnelPeer {
 public:
  explicit TunnelPeer(std::string name) : name_(std::move(name)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TunnelPeer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    released_cv_.notify_all();
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listen_fd_);
  }
  TunnelPeer(const TunnelPeer&) = delete;
  TunnelPeer& operator=(const TunnelPeer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }
  void release_holds() {
    std::lock_guard lock(mutex_);
    released_ = true;
    released_cv_.notify_all();
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (done_) return;
      }
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::lock_guard lock(mutex_);
      open_.insert(fd);
      threads_.emplace_back([this, fd] {
        serve(fd);
        std::lock_guard l(mutex_);
        open_.erase(fd);
        ::close(fd);
      });
    }
  }

  bool stopped() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Reads up to `n` bytes; 0 at end of file or when the peer is stopping.
  size_t read_some(int fd, char* buf, size_t n) {
    for (;;) {
      if (stopped()) return 0;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const ssize_t r = ::read(fd, buf, n);
      return r > 0 ? static_cast<size_t>(r) : 0;
    }
  }

  static bool write_all(int fd, const std::string& data) {
    for (size_t off = 0; off < data.size();) {
      const ssize_t w = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }

  static std::string head(size_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  }

  void serve(int fd) {
    std::string in;
    char buf[65536];
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const size_t n = read_some(fd, buf, sizeof buf);
      if (n == 0) return;
      in.append(buf, n);
    }
    const std::string request_line = in.substr(0, in.find("\r\n"));
    std::string rest = in.substr(end + 4);
    size_t length = 0;
    if (auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < end) {
      length = std::stoull(in.substr(cl + 16));
    }
    const auto path_begin = request_line.find(' ') + 1;
    const std::string path = request_line.substr(path_begin, request_line.find(' ', path_begin) - path_begin);

    if (path == "/which") {
      write_all(fd, head(name_.size()) + name_);
    } else if (path == "/sha256") {
      Sha256 hash;
      size_t got = rest.size();
      hash.update(rest);
      while (got < length) {
        const size_t n = read_some(fd, buf, std::min(sizeof buf, length - got));
        if (n == 0) return;
        hash.update(std::string_view(buf, n));
        got += n;
      }
      const std::string answer = hash.finish_hex() + " " + std::to_string(got);
      write_all(fd, head(answer.size()) + answer);
    } else if (path == "/echo") {
      if (!write_all(fd, head(length) + rest)) return;
      for (size_t got = rest.size(); got < length;) {
        const size_t n = read_some(fd, buf, std::min(sizeof buf, length - got));
        if (n == 0 || !write_all(fd, std::string(buf, n))) return;
        got += n;
      }
    } else if (path.starts_with("/stream/") || path.starts_with("/cut/")) {
      const bool cut = path.starts_with("/cut/");
      const size_t n = std::stoull(path.substr(path.rfind('/') + 1));
      if (!write_all(fd, head(cut ? 2 * n : n))) return;
      for (size_t off = 0; off < n; off += 65536) {
        if (!write_all(fd, pattern_bytes(off, std::min<size_t>(65536, n - off)))) return;
      }
    } else if (path == "/exchange") {
      if (!write_all(fd, "HTTP/1.1 200 OK\r\n\r\n")) return;
      // `n` bytes of the request body into `out`, what came with the head first.
      const auto take = [&](size_t n, std::string& out) {
        out = rest.substr(0, n);
        rest.erase(0, out.size());
        while (out.size() < n) {
          const size_t got = read_some(fd, buf, std::min(sizeof buf, n - out.size()));
          if (got == 0) return false;
          out.append(buf, got);
        }
        return true;
      };
      std::string sizes;
      std::string request;
      while (take(16, sizes)) {
        uint64_t up = 0;
        uint64_t down = 0;
        std::memcpy(&up, sizes.data(), sizeof up);
        std::memcpy(&down, sizes.data() + sizeof up, sizeof down);
        if (!take(up, request) || request != pattern_bytes(0, up)) break;
        if (!write_all(fd, pattern_bytes(up, down))) break;
      }
    } else if (path.starts_with("/both/")) {
      const bool held = path.ends_with("?held");
      const size_t n = std::stoull(path.substr(6));
      if (!write_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
      std::atomic<bool> sent{false};
      std::thread writer([&] {
        if (held) {
          std::unique_lock lock(mutex_);
          released_cv_.wait(lock, [this] { return released_ || done_; });
          if (done_) return;
        }
        for (size_t off = 0; off < n; off += 65536) {
          if (!write_all(fd, pattern_bytes(off, std::min<size_t>(65536, n - off)))) return;
        }
        sent = true;
      });
      Sha256 hash;
      hash.update(rest);
      size_t got = rest.size();
      while (got < length) {
        const size_t r = read_some(fd, buf, std::min(sizeof buf, length - got));
        if (r == 0) break;
        hash.update(std::string_view(buf, r));
        got += r;
      }
      writer.join();
      if (got < length || !sent) return;
      if (!write_all(fd, "\n" + hash.finish_hex() + " " + std::to_string(got))) return;
    } else if (path == "/hold") {
      if (!write_all(fd, head(13) + "first\n")) return;
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [this] { return released_ || done_; });
      if (done_) return;
      lock.unlock();
      write_all(fd, "second\n");
    } else {
      write_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::shutdown(fd, SHUT_WR);
    // Drain what the client still sends, so the close is a clean one.
    while (read_some(fd, buf, sizeof buf) > 0) {
    }
  }

  std::string name_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool done_ = false;      // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
  std::set<int> open_;     // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
};

// ---- The client side ------------------------------------------------------

// A blocking connection to 127.0.0.1:`port` whose reads and writes give up
// after `timeout`; an empty UniqueFd (and errno) when the connect failed.
inline UniqueFd connect_local(uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(30)) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count());
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

// How a read of a whole response ended.
enum class Ending { Eof, Error, Timeout };

struct Received {
  std::string bytes;
  Ending ending = Ending::Eof;
  int error = 0;  // the errno of an Error ending (ECONNRESET for a reset)
};

// Reads until end of file, an error or the socket's time-out.
inline Received read_to_end(int fd) {
  Received r;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      r.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) {
      r.ending = Ending::Eof;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      r.ending = Ending::Timeout;
    } else if (errno == EINTR) {
      continue;
    } else {
      r.ending = Ending::Error;
      r.error = errno;
    }
    return r;
  }
}

// Exactly `n` bytes, or fewer when the connection ends or the socket's read
// time-out passes first.
inline std::string read_exactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Reads until `bytes` holds `marker` (true) or the connection ends (false).
inline bool read_until(int fd, std::string& bytes, const std::string& marker) {
  char buf[4096];
  while (bytes.find(marker) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// One request on a new connection: `request` is written by a thread of its
// own while the answer is read, so a service that answers while the request
// is still coming (the echo) cannot dead-lock the exchange. With `half_close`
// the writing half is shut down after the request.
inline Received round_trip(uint16_t port, const std::string& request, bool half_close = false) {
  UniqueFd fd = connect_local(port);
  if (!fd) return {"", Ending::Error};
  std::thread writer([&] {
    for (size_t off = 0; off < request.size();) {
      const ssize_t w = ::send(fd.get(), request.data() + off, request.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
    if (half_close) ::shutdown(fd.get(), SHUT_WR);
  });
  Received r = read_to_end(fd.get());
  writer.join();
  return r;
}

// The body of an HTTP answer (after its head), or "<no head>".
inline std::string body_of(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? "<no head>" : response.substr(end + 4);
}

inline std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

inline std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

}  // namespace orvane::testing
