#pragma once
// A port on 127.0.0.1 whose listener takes no more connections: its queue of
// connections not yet accepted is full, so the kernel drops each new
// attempt's SYN, and a connect to it waits for the system's retries (about two
// minutes), as one to a host behind a firewall that drops packets does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/loopback_socket.h"

namespace orvane::testing {

class UnansweredPort {
 public:
  UnansweredPort() {
    listener_ = listen_loopback(&port_, 0);
    if (port_ == 0) throw std::runtime_error("cannot listen on 127.0.0.1");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port_);
    // The queue holds one connection: the first attempt fills it, and the
    // kernel then drops every SYN that follows. Filled until an attempt is
    // left hanging, whatever the queue's length on this kernel.
    for (int i = 0; i < 16; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      pollfd p{fd, POLLOUT, 0};
      // Loopback completes a connection the queue takes within microseconds;
      // a second is far more than that on a loaded machine.
      if (::poll(&p, 1, 1000) == 0) {
        // The queue is full; this attempt is of no more use, and with it
        // gone every attempt waiting on the port is someone else's.
        ::close(fd);
        fillers_.pop_back();
        return;
      }
    }
    throw std::runtime_error("the listener's queue never filled");
  }
  ~UnansweredPort() {
    for (int fd : fillers_) ::close(fd);
    ::close(listener_);
  }
  UnansweredPort(const UnansweredPort&) = delete;
  UnansweredPort& operator=(const UnansweredPort&) = delete;

  uint16_t port() const { return port_; }

  // How many connection attempts to the port wait for an answer now (their
  // sockets in SYN_SENT), as the kernel lists them.
  int attempts_waiting() const {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X", port_);
    int waiting = 0;
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (remote.ends_with(wanted) && state == "02") ++waiting;
    }
    return waiting;
  }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  uint16_t port_ = 0;
};

}  // namespace orvane::testing
