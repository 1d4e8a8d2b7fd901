#pragma once
// A descriptor through which one thread ends another thread's poll(): a stop,
// or new work in a queue. The owner polls fd() for reading beside its
// sockets; any thread calls signal(). It stays readable from signal() until
// the owner calls clear(), so a signal given while the owner was busy is seen
// at its next wait, never lost.
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "util/unique_fd.h"

namespace orvane {

class WakeFd {
 public:
  // Makes the eventfd. When the system gives none (no descriptor left),
  // valid() is false and error() is the errno.
  WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(fd_ ? 0 : errno) {}

  bool valid() const { return static_cast<bool>(fd_); }
  int error() const { return error_; }
  int fd() const { return fd_.get(); }

  // Makes fd() readable. Any thread; never blocks. A full counter is
  // readable already, so a failed write loses nothing.
  void signal() const {
    const uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }
  // Makes fd() unreadable until the next signal(). The owner only, before it
  // looks at what the signals stand for.
  void clear() const {
    uint64_t count = 0;
    (void)!::read(fd_.get(), &count, sizeof count);
  }

 private:
  UniqueFd fd_;
  int error_ = 0;
};

}  // namespace orvane
