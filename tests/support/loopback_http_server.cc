/*
 * Binds a port the kernel picks, then hands the listening socket to a background thread that loops
 * in serve() and passes accepted connections to answer(). answer() reads one request, records it,
 * copies the response stored for its path and sends it; serve() then closes the connection. Test
 * threads meet that thread in the routes and the two request lists, guarded by mutex_, and in the
 * atomic stop flag.
 */
#include "support/loopback_http_server.h"

#include <cctype>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace orvane::testing {

LoopbackHttpServer::LoopbackHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, so serve() finds the listening socket and port already set and can use them
  // without a lock.
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // serve() sees the flag within about 50 ms when idle, or after finishing its current connection.
  // Joining before the close keeps the thread from polling a closed or reused descriptor.
  stop_ = true;
  thread_.join();
  ::close(listen_fd_);
}

void LoopbackHttpServer::set(const std::string& path, CannedResponse response) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(response);
}

std::string LoopbackHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> LoopbackHttpServer::requested_paths() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

std::vector<std::string> LoopbackHttpServer::request_heads() const {
  std::lock_guard lock(mutex_);
  return heads_;
}

void LoopbackHttpServer::serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void LoopbackHttpServer::answer(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // The 2 seconds bound each wait, not the whole request. A client that stalls or hangs up
    // before the blank line gets no answer and is not recorded.
    if (::poll(&p, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // Read the request body too, so that closing the connection never resets
  // it under a client that is still reading the answer.
  {
    std::string lower = head.substr(0, head.find("\r\n\r\n"));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto at = lower.find("\r\ncontent-length:");
    const size_t body_start = head.find("\r\n\r\n") + 4;
    if (at != std::string::npos) {
      // 17 is the length of the matched text, CRLF included. Body bytes that came with the head
      // count as read: with body_start 100, 120 bytes received and a length of 50, 30 more are
      // awaited.
      const size_t want = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
      size_t have = head.size() - body_start;
      while (have < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
    }
  }
  const auto sp1 = head.find(' ');
  const auto sp2 = head.find(' ', sp1 + 1);
  // For "GET /v1/a HTTP/1.1" the spaces are at 3 and 9, giving the 5 characters "/v1/a". A query
  // string stays part of the key.
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);

  CannedResponse r{404, "not found"};
  {
    std::lock_guard lock(mutex_);
    // Recorded before sending, so a client holding its answer already finds its request listed.
    requested_.push_back(path);
    heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
    if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\nConnection: close\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  if (r.send_length) out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += "\r\n" + r.body;
  for (size_t sent = 0; sent < out.size();) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace orvane::testing
