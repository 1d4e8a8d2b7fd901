#pragma once
// The fixture service (tests/fixtures/service_package/.../server.py) run by a
// test on 127.0.0.1 straight from the source tree, with the desktop token and
// web login the test chooses. The constructor returns once the service has
// said that it listens; the destructor stops it (SIGTERM, then SIGKILL) and
// reaps it. What the service writes to its standard error goes on to the
// test's. Python writes no byte code, so nothing lands in the tree.
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "launch/scripted_server.h"
#include "support/fixture_python.h"
#include "support/stop_child.h"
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
      env.push_back("ORVANE_DEV_AUTH_HASH=" + sha256_hex(auth_user + std::string(1, '\0') + auth_password));
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string python = fixture_python3();
    std::string script = ORVANE_FIXTURE_SERVICE;
    char* argv[] = {python.data(), script.data(), nullptr};

    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    const int spawned = ::posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    if (spawned != 0) {
      ::close(err[0]);
      pid_ = -1;
      throw std::runtime_error("cannot start the fixture service");
    }
    // Ends when the service does: it is the only writer of the pipe.
    reader_ = std::thread([this, fd = err[0]] { pass_on_stderr(fd); });

    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kFixtureStartBound, [this] { return listening_ || ended_; }) || !listening_) {
      const bool ended = ended_;
      lock.unlock();
      stop();
      throw std::runtime_error(ended ? "the fixture service ended at start"
                                     : "the fixture service did not say that it listens");
    }
  }
  ~FixtureService() { stop(); }
  FixtureService(const FixtureService&) = delete;
  FixtureService& operator=(const FixtureService&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

 private:
  // Copies the service's standard error to the test's, line by line, and
  // notes its word that it listens ("fixture service V listening on H:P").
  void pass_on_stderr(int fd) {
    std::string pending;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      pending.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        std::fprintf(stderr, "%s\n", line.c_str());
        if (line.starts_with("fixture service ") && line.find(" listening on ") != std::string::npos) {
          std::lock_guard lock(mutex_);
          listening_ = true;
          changed_.notify_all();
        }
      }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void stop() {
    stop_child(pid_, std::chrono::seconds(5));
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }

  uint16_t port_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listening_ = false;
  bool ended_ = false;
};

}  // namespace orvane::testing
