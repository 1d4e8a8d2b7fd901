#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for tests: fixed answers by path, one
// connection at a time, and a record of the requests. It owns one thread,
// stopped and joined by the destructor.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

struct CannedResponse {
  CannedResponse() = default;
  CannedResponse(int status_code, std::string text, bool with_length = true)
      : status(status_code), body(std::move(text)), send_length(with_length) {}

  int status = 200;
  std::string body;
  bool send_length = true;  // false: no Content-Length, the body ends with the connection
  std::string reason = "X";  // the status line's phrase
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // Paths not set answer 404.
  void set(const std::string& path, CannedResponse response);
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::vector<std::string> requested_paths() const;
  // The head of each request (request line and header lines, CRLF-separated).
  std::vector<std::string> request_heads() const;

 private:
  void serve();
  void answer(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, CannedResponse> routes_;
  std::vector<std::string> requested_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

}  // namespace orvane::testing
