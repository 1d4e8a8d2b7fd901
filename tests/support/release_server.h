#pragma once
// The test release server (tests/fixtures/release_server/release_server.py)
// as an object: the constructor starts the script on a temporary state
// folder with the given root and waits until it listens; the destructor ends
// it (SIGTERM, then SIGKILL), reaps it and removes the state folder. Each
// test (or test binary) starts its own, so no two share server state.
//
//   TestReleaseServer server(root);            // serves root/v1, root/common
//   ScopedEnv env("ORVANE_DEV_RELEASE_SERVER", server.host_port());
//   server.set(R"({"mode":"stall"})");        // POST /__control
//   for (const auto& e : server.access_log()) ...
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/json.h"

extern char** environ;

namespace orvane::testing {

// One request as the server logged it.
struct ReleaseServerRequest {
  std::string method;
  std::string path;
  int status = 0;  // 0: closed without an answer
  Json headers;    // name -> value, names as the client wrote them

  // The value of a request header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers.items()) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same && value.is_string()) return value.get<std::string>();
    }
    return std::nullopt;
  }
};

class TestReleaseServer {
 public:
  static constexpr auto kStartTimeout = std::chrono::seconds(20);
  static constexpr auto kStopTimeout = std::chrono::seconds(5);

  explicit TestReleaseServer(const std::filesystem::path& root, const std::string& release = "v1") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-release-server-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make the release server's state folder");
    state_ = tmpl;

    const std::string python = python3();
    const std::string script = script_path().string();
    const std::string root_text = root.string();
    const std::string state_text = state_.string();
    std::vector<std::string> args = {python, script, "--root", root_text, "--state", state_text, "--release", release};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The server ends by itself when this process is gone (a crashed test).
    std::string parent = "ORVANE_RELEASE_SERVER_PARENT=" + std::to_string(::getpid());
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("ORVANE_RELEASE_SERVER_PARENT=")) envp.push_back(*e);
    }
    envp.push_back(parent.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, python.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      cleanup();
      throw std::runtime_error("cannot start " + script);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!read_port()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        cleanup();
        throw std::runtime_error("the release server ended before it listened");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        cleanup();
        throw std::runtime_error("the release server did not start in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~TestReleaseServer() {
    stop();
    cleanup();
  }
  TestReleaseServer(const TestReleaseServer&) = delete;
  TestReleaseServer& operator=(const TestReleaseServer&) = delete;

  uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the value for ORVANE_DEV_RELEASE_SERVER.
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string base_url() const { return "http://" + host_port(); }
  const std::filesystem::path& state_dir() const { return state_; }

  // POST /__control with `json` ({"release", "mode", "rate"}); true when the
  // server answered 200.
  bool set(const std::string& json) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    const std::string request = "POST /__control HTTP/1.1\r\nHost: " + host_port() +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buf[1024];
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return ok && (answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"));
  }

  // Every request so far, in order.
  std::vector<ReleaseServerRequest> access_log() const {
    std::vector<ReleaseServerRequest> out;
    std::ifstream in(state_ / "access.log");
    std::string line;
    while (std::getline(in, line)) {
      const Json j = Json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      ReleaseServerRequest r;
      r.method = j.value("method", "");
      r.path = j.value("path", "");
      r.status = j.value("status", 0);
      r.headers = j.value("headers", Json::object());
      out.push_back(std::move(r));
    }
    return out;
  }

  // The requests for one path.
  std::vector<ReleaseServerRequest> requests_for(std::string_view path) const {
    std::vector<ReleaseServerRequest> out;
    for (auto& r : access_log()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  static std::filesystem::path script_path() {
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures/release_server/release_server.py";
  }
  // The system's interpreter when there is one: wrappers found first on PATH
  // (version managers) can take a second to start.
  static std::string python3() { return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3"; }

  bool read_port() {
    std::ifstream in(state_ / "port");
    unsigned port = 0;
    if (!(in >> port) || port == 0 || port > 65535) return false;
    port_ = static_cast<uint16_t>(port);
    return true;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  void cleanup() {
    std::error_code ec;
    if (!state_.empty()) std::filesystem::remove_all(state_, ec);
  }

  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::filesystem::path state_;
};

}  // namespace orvane::testing
