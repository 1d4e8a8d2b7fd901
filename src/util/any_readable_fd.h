#pragma once
// One descriptor that is readable while any of several is: for a wait that
// takes a single descriptor to end it (FdLineReader's wake descriptor, the
// waits of a queue) but must end on either of two events, such as a stop
// signal's descriptor and a failure's WakeFd. An epoll descriptor, level
// triggered: nothing is read from the descriptors watched, so each stays
// readable for its owner to read as before.
//
// Owner: whoever makes it; the descriptors watched stay theirs and must
// outlive it. fd() may be polled from any thread.
#include <sys/epoll.h>

#include <initializer_list>

#include "util/unique_fd.h"

namespace orvane {

class AnyReadableFd {
 public:
  // A descriptor below 0 (none) is left out.
  explicit AnyReadableFd(std::initializer_list<int> fds) : fd_(::epoll_create1(EPOLL_CLOEXEC)) {
    for (const int fd : fds) {
      if (fd < 0 || !fd_) continue;
      epoll_event e{};
      e.events = EPOLLIN;
      e.data.fd = fd;
      ::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &e);
    }
  }

  // -1 when the system gave no descriptor: a wait on it then ends only by
  // its other causes.
  int fd() const { return fd_ ? fd_.get() : -1; }

 private:
  UniqueFd fd_;
};

}  // namespace orvane
