#pragma once
// A fixture server script (python3, tests/fixtures/...) run as a child of the
// test: the constructor starts it on a fresh temporary state folder and waits
// until it has written <state>/port; the destructor ends it (SIGTERM, then
// SIGKILL), reaps it and removes the folder. The script gets "--state
// <folder>" after its own arguments, and <parent_variable>=<this process id>
// in its environment so that it ends by itself when the test crashes.
// Used by release_server.h and sync_server.h.
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/fixture_python.h"
#include "support/stop_child.h"

namespace orvane::testing {

class FixtureProcess {
 public:
  static constexpr auto kStopTimeout = std::chrono::seconds(5);

  // `name` names the state folder and the errors ("release server").
  FixtureProcess(const std::filesystem::path& script, std::vector<std::string> args, const std::string& parent_variable,
                 const std::string& name) {
    std::string folder_name = "orvane-" + name + "-XXXXXX";
    for (char& c : folder_name) c = c == ' ' ? '-' : c;
    std::string tmpl = (std::filesystem::temp_directory_path() / folder_name).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make the " + name + "'s state folder");
    state_ = tmpl;

    const std::string python = fixture_python3();
    args.insert(args.begin(), {python, script.string()});
    args.push_back("--state");
    args.push_back(state_.string());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string parent = parent_variable + "=" + std::to_string(::getpid());
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with(parent_variable + "=")) envp.push_back(*e);
    }
    envp.push_back(parent.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, python.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
      cleanup();
      throw std::runtime_error("cannot start " + script.string());
    }
    const auto deadline = std::chrono::steady_clock::now() + kFixtureStartBound;
    while (!read_port()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        cleanup();
        throw std::runtime_error("the " + name + " ended before it listened");
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        cleanup();
        throw std::runtime_error("the " + name + " did not start in time");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  ~FixtureProcess() {
    stop();
    cleanup();
  }
  FixtureProcess(const FixtureProcess&) = delete;
  FixtureProcess& operator=(const FixtureProcess&) = delete;

  uint16_t port() const { return port_; }
  const std::filesystem::path& state_dir() const { return state_; }

  // POST `path` with the JSON text `json` to the script; true when it
  // answered 200. Plain sockets, so a fault of the program's HTTP client
  // cannot hide in a test's set-up.
  bool post_json(const std::string& path, const std::string& json) const {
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
    const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(json.size()) + "\r\nConnection: close\r\n\r\n" + json;
    bool ok = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buf[1024];
    for (ssize_t n; ok && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return ok && (answer.starts_with("HTTP/1.1 200") || answer.starts_with("HTTP/1.0 200"));
  }

 private:
  bool read_port() {
    std::ifstream in(state_ / "port");
    unsigned port = 0;
    if (!(in >> port) || port == 0 || port > 65535) return false;
    port_ = static_cast<uint16_t>(port);
    return true;
  }

  void stop() {
    stop_child(pid_, kStopTimeout);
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
