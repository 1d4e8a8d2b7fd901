#pragma once
// A lock held across processes on this machine, for a test that must use a
// fixed resource (the program's default port): the two builds' test runs may
// run side by side, and the second waits instead of failing. It is an
// abstract Unix socket name, so it writes no file and dies with its holder.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <thread>

namespace orvane::testing {

class MachineLock {
 public:
  // Waits up to `bound` for the lock; held() tells whether it was taken.
  explicit MachineLock(const std::string& name, std::chrono::seconds bound = std::chrono::seconds(120)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string key = "orvane-test-lock-" + name;
    const size_t length = std::min(key.size(), sizeof addr.sun_path - 1);
    std::memcpy(addr.sun_path + 1, key.data(), length);  // sun_path[0] == 0: abstract
    const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) == 0) return;
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace orvane::testing
