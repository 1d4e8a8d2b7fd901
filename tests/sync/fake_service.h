#pragma once
// A scripted stand-in for a service's SSH host and login API on 127.0.0.1,
// for the answers the fixture service never gives: non-JSON, wrong types,
// error statuses, stalls, endless bodies, redirects, odd cookies. Each
// request (head and Content-Length body) is recorded and answered by the
// test's route function; every connection is closed after one answer.
// Stalls end when the server is destroyed (ScriptedServer shuts every
// connection down, which wakes the waiting handler).
#include <poll.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "launch/scripted_server.h"

namespace orvane::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string head;    // request line and header lines
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::string header(const std::string& name) const { return head_header(head, name); }
  bool has_header(const std::string& name) const { return head.find("\r\n" + name + ":") != std::string::npos; }
};

struct FakeAnswer {
  enum class Mode {
    kNormal,      // head and body
    kStall,       // nothing at all, until the client gives up
    kStallBody,   // the head and half the body, then nothing
    kEndlessBody  // a 200 head without length, then body bytes without end
  };
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  Mode mode = Mode::kNormal;

  static FakeAnswer json(int status, std::string body) { return {status, std::move(body), {}, Mode::kNormal}; }
  static FakeAnswer stall() { return {200, "", {}, Mode::kStall}; }
};

class FakeService {
 public:
  using Route = std::function<FakeAnswer(const FakeRequest&)>;

  explicit FakeService(Route route)
      : route_(std::move(route)), server_([this](int fd) { handle(fd); }) {}

  std::string base_url() const { return server_.base_url(); }
  uint16_t port() const { return server_.port(); }
  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The requests whose path is `path`, in order.
  std::vector<FakeRequest> requests_to(const std::string& path) const {
    std::vector<FakeRequest> out;
    for (auto& r : requests()) {
      if (r.path() == path) out.push_back(r);
    }
    return out;
  }

 private:
  static std::string reason_of(int status) {
    switch (status) {
      case 200: return "OK";
      case 201: return "Created";
      case 302: return "Found";
      case 401: return "Unauthorized";
      case 403: return "Forbidden";
      case 404: return "Not Found";
      case 500: return "Internal Server Error";
      default: return "Whatever";
    }
  }

  // Waits until the client closes or the server shuts the connection down.
  static void hold(int fd) {
    char buf[256];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) < 0) return;
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && ::recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  void handle(int fd) {
    auto got = read_http_head(fd);
    if (!got) return;
    FakeRequest request;
    request.head = got->head;
    const size_t sp1 = got->head.find(' ');
    const size_t sp2 = got->head.find(' ', sp1 + 1);
    request.method = got->head.substr(0, sp1);
    request.target = got->head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string body = std::move(got->rest);
    const std::string length = head_header(got->head, "Content-Length");
    if (!length.empty() && !read_exact(fd, body, std::stoul(length))) return;
    request.body = std::move(body);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    const FakeAnswer answer = route_(request);
    if (answer.mode == FakeAnswer::Mode::kStall) return hold(fd);
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason_of(answer.status) + "\r\n";
    for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
    if (answer.mode == FakeAnswer::Mode::kEndlessBody) {
      send_all(fd, head + "Content-Type: application/json\r\nConnection: close\r\n\r\n[");
      const std::string chunk(64 * 1024, ' ');
      while (!server_.stopping() && send_all(fd, chunk)) {
      }
      return;
    }
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(answer.body.size()) +
            "\r\nConnection: close\r\n\r\n";
    if (answer.mode == FakeAnswer::Mode::kStallBody) {
      send_all(fd, head + answer.body.substr(0, answer.body.size() / 2));
      return hold(fd);
    }
    send_all(fd, head + answer.body);
  }

  Route route_;
  mutable std::mutex mutex_;
  std::vector<FakeRequest> requests_;
  ScriptedServer server_;  // last: its handlers use the members above
};

}  // namespace orvane::testing
