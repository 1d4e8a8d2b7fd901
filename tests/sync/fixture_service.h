#pragma once
// The fixture service (tests/fixtures/service_package/.../server.py) run by a
// test on 127.0.0.1 straight from the source tree, with the desktop token and
// web login the test chooses. The destructor stops it (SIGTERM, then SIGKILL)
// and reaps it. Python writes no byte code, so nothing lands in the tree.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launch/scripted_server.h"
#include "util/http_client.h"
#include "util/sha256.h"

namespace orvane::testing {

class FixtureService {
 public:
  // An empty `auth_user`: no web login.
  explicit FixtureService(const std::string& token, const std::string& auth_user = "",
                          const std::string& auth_password = "")
      : port_(free_loopback_port()) {
    std::vector<std::string> env = {
        "PATH=" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
        "PYTHONDONTWRITEBYTECODE=1",
        "ORVANE_DEV_HOST=127.0.0.1",
        "ORVANE_DEV_PORT=" + std::to_string(port_),
        "ORVANE_DESKTOP_TOKEN=" + token,
    };
    if (!auth_user.empty()) {
      env.push_back("ORVANE_AUTH_USER=" + auth_user);
      env.push_back("ORVANE_DEV_AUTH_HASH=" +
                    sha256_hex(auth_user + std::string(1, '\0') + auth_password));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string python = "python3";
    std::string script = ORVANE_FIXTURE_SERVICE;
    char* argv[] = {python.data(), script.data(), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::execvpe("python3", argv, envp.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      http::RequestOptions o;
      o.timeout = std::chrono::seconds(2);
      auto r = http::get(base_url() + "/health", o);
      if (r && r->head.status == 200) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the fixture service ended at start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    throw std::runtime_error("the fixture service did not answer /health");
  }
  ~FixtureService() { stop(); }
  FixtureService(const FixtureService&) = delete;
  FixtureService& operator=(const FixtureService&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  uint16_t port_;
  pid_t pid_ = -1;
};

}  // namespace orvane::testing
