#pragma once
// A loopback TCP relay in front of a real server that can go silent on
// command: after freeze() it neither reads nor writes, but keeps every
// connection open, like a peer whose machine has stopped answering. It can
// also throttle what the client sends, like a slow uplink (and change the
// rate while it runs), stall that direction alone, delay every byte in both
// directions, like a long link, and cut() closes the connections it relays,
// like a server process that was killed. Its side towards the client can
// acknowledge late, as a host across a real network does (loopback's come
// within microseconds), also while frozen: a frozen relay is then a server
// that hangs while its host's kernel still takes bytes in, as is hang(). A
// throttled relay can also acknowledge ahead of its link. It counts
// the bytes it has passed on each way, so a test sees what a client sends
// while it looks idle, and the connections it has accepted; it can refuse
// connections beyond a number.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/open_port.h"

namespace orvane::testing {

// A limit on the client-to-server direction of a relay: at most
// `bytes_per_second` on average, passed on in writes of at most
// `segment_bytes`. The relay then also keeps a small receive buffer towards
// the client, so that what the server has not yet taken stays queued in the
// client's own socket, as behind a slow link. A relay made with a limit can
// have it changed or lifted later (set_upstream_rate).
struct RelayThrottle {
  size_t bytes_per_second = 0;  // 0: no limit
  size_t segment_bytes = 1024;
  // The relay's receive buffer towards the client is the smallest the kernel
  // allows instead of four segments (at least 4 KiB). Its host then
  // acknowledges the client's bytes steadily, a segment or two at a time as
  // the relay passes them on, as across a real slow link; with four
  // segments' worth they come in bursts of kilobytes, at a few kB/s seconds
  // apart (the kernel offers the window again only once much of it is free).
  bool steady_acks = false;
  // All connections share the one uplink and its rate, as a user's link
  // does, instead of each having a link of its own, and an older
  // connection's queued bytes go first, as from the queue in front of a
  // slow link: what a connection still has queued holds up a new one.
  bool shared = false;
  // The relay takes whatever the client sends at once (up to 16 MiB) and
  // carries it on at the rate, as a bastion's forward, a TCP proxy or a
  // mobile link's middlebox in front of a slow link does: the client's bytes
  // are all acknowledged long before the server has them.
  bool ack_ahead = false;
  // With ack_ahead: the relay holds at most this many bytes (0: 16 MiB),
  // and once it holds that many it takes nothing more from the client until
  // it has carried them all on but a segment, as a hop with a small buffer
  // in front of a slow link does: its host then acknowledges nothing for as
  // long as that buffer takes to drain (a zero window), though the link
  // carries bytes all the while.
  size_t hop_buffer_bytes = 0;
};

class TcpRelay {
 public:
  explicit TcpRelay(uint16_t target_port, RelayThrottle upstream = {})
      : target_port_(target_port), upstream_(upstream), upstream_rate_(upstream.bytes_per_second) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (upstream_.hop_buffer_bytes > 0) {
      // Only the relay's own buffer holds bytes: the kernel's towards the
      // client as small as it goes.
      const int rcvbuf = 1;
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    } else if (throttled() && !upstream_.ack_ahead) {
      // Accepted sockets inherit both; they have to be set before the
      // handshake. The segment size is also what the client's side learns
      // of the link: without it, loopback's 64 KiB segments let the client's
      // send buffer grow to megabytes, as no real link would.
      const int rcvbuf =
          upstream_.steady_acks ? 1 : static_cast<int>(std::max<size_t>(upstream_.segment_bytes * 4, 4096));
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
      const int segment = static_cast<int>(upstream_.segment_bytes);
      ::setsockopt(listen_fd_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TcpRelay() {
    done_ = true;
    accept_thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& t : pumps_) t.join();
    ::close(listen_fd_);
  }
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t port() const { return port_; }
  void freeze() { frozen_ = true; }
  // Lets a frozen link carry bytes again, those held meanwhile first.
  void thaw() { frozen_ = false; }
  // Stops passing on what the clients send, while the server's bytes still
  // reach them: an uplink that takes nothing. resume_upstream() ends it.
  void stall_upstream() { upstream_stalled_ = true; }
  void resume_upstream() { upstream_stalled_ = false; }
  // A new limit for the client-to-server direction (0: none), for a relay
  // made with one.
  void set_upstream_rate(size_t bytes_per_second) { upstream_rate_ = bytes_per_second; }
  // The server hangs while its host still takes bytes in: from now on
  // nothing passes either way, but the relay goes on taking the client's
  // bytes at the upstream rate, `bytes` more at most, and drops them. For a
  // relay made with a limit (not one that acknowledges ahead).
  void hang(int64_t bytes) { hang_left_ = bytes; }
  // Closes both ends of every connection relayed now (within one poll
  // interval); later connections are relayed as usual.
  void cut() { ++cut_generation_; }
  // Relays the first `n` connections only and closes each later one at
  // once, as a host that takes no new login; for connections accepted after
  // the call.
  void refuse_after(size_t n) { max_connections_ = n; }
  // Holds every byte for `each_way` before passing it on, in both directions
  // (a round trip then takes twice that). For connections accepted after the
  // call; without a throttle only.
  void set_delay(std::chrono::milliseconds each_way) { delay_ms_ = static_cast<int>(each_way.count()); }
  // The relay's side towards the client acknowledges what it receives about
  // 40 ms late instead of at once, as across a real network; for
  // connections accepted after the call, without a delay only. Linux turns
  // delayed acknowledgements back into quick ones by itself now and then,
  // so the relay turns them off again every few milliseconds.
  void acknowledge_late() { late_acks_ = true; }
  // Bytes passed on so far from the clients to the server, and back, over
  // all connections.
  uint64_t bytes_to_server() const { return passed_[0]; }
  uint64_t bytes_to_client() const { return passed_[1]; }
  // When the relay last passed bytes on to a client (time_point{} before
  // any): the last moment the client can have heard from the server.
  std::chrono::steady_clock::time_point last_to_client() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_to_client_.load()));
  }
  // Connections accepted and relayed so far, frozen or not.
  size_t connections() const { return accepted_; }

 private:
  void accept_loop() {
    while (!done_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      if (accepted_ >= max_connections_) {
        ::close(client);
        continue;
      }
      ++accepted_;
      const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(target_port_);
      ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (throttled()) {
        // Each segment goes out on its own instead of being gathered.
        const int one = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      std::lock_guard lock(mutex_);
      if (delay_ms_ > 0 && !throttled()) {
        // A link passes each piece on when it is due; the relay's own sockets
        // must not hold a small one back for the peer's delayed ACK (Nagle),
        // which would add up to 40 ms to a window grant no real hop delays.
        const int one = 1;
        ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        pumps_.emplace_back([this, client, server] { pump_delayed(client, server); });
      } else if (upstream_.ack_ahead) {
        pumps_.emplace_back([this, client, server] { pump_ack_ahead(client, server); });
      } else {
        const size_t index = accepted_ - 1;
        pumps_.emplace_back([this, client, server, index] { pump(client, server, index); });
      }
    }
  }

  bool throttled() const { return upstream_.bytes_per_second > 0; }

  // Writes all of `bytes` to `fd`; false when the peer is gone, or when the
  // relay ends or cuts its connections first. A peer that closed without
  // reading keeps a zero window until the kernel gives its socket up (a
  // minute and more), so a plain blocking send would hold the relay's end,
  // and the test's tear-down, that long.
  bool send_all(int fd, const char* bytes, size_t size, unsigned generation) {
    for (size_t off = 0; off < size;) {
      if (done_ || cut_generation_ != generation) return false;
      // A client that went away must not end the test with SIGPIPE.
      const ssize_t w = ::send(fd, bytes + off, size - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        off += static_cast<size_t>(w);
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
      } else {
        return false;
      }
    }
    return true;
  }

  // Relays between client `a` and server `b` until either side closes or the
  // relay goes away. A throttled upstream earns bytes at its rate, up to one
  // segment, and reads from the client only what it has earned.
  void pump(int a, int b, size_t index) {
    using Clock = std::chrono::steady_clock;
    char buf[65536];
    const unsigned generation = cut_generation_;
    bool open = true;
    Budget own;
    Budget& budget = upstream_.shared ? shared_budget_ : own;
    const bool queued_first = upstream_.shared && index < kMaxOrderedConnections;
    bool yielded = false;  // an older connection's bytes went first last time
    bool widened = false;
    const bool late_acks = late_acks_;
    while (!done_ && open && cut_generation_ == generation) {
      if (late_acks) {
        const int zero = 0;
        ::setsockopt(a, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
      }
      if (throttled() && upstream_rate_ == 0 && !widened) {
        // The limit is lifted: a loopback link's buffer again, so that the
        // rest goes at loopback speed.
        const int rcvbuf = 4 << 20;
        ::setsockopt(a, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        widened = true;
      }
      if (frozen_) {
        ::usleep(late_acks ? kLateAckRenewUs : 20000);
        continue;
      }
      const bool hung = hang_left_ >= 0;
      size_t upstream_limit = upstream_stalled_ ? 0 : sizeof buf;
      if (hung) upstream_limit = std::min(upstream_limit, static_cast<size_t>(hang_left_.load()));
      int timeout_ms = 50;
      const size_t rate = upstream_rate_;
      if (rate > 0 && upstream_limit > 0) {
        std::lock_guard budget_lock(budget.mu);
        const auto now = Clock::now();
        budget.earned =
            std::min(budget.earned + std::chrono::duration<double>(now - budget.at).count() * static_cast<double>(rate),
                     static_cast<double>(upstream_.segment_bytes));
        budget.at = now;
        upstream_limit = static_cast<size_t>(budget.earned);
        if (upstream_limit < upstream_.segment_bytes) {
          const double missing = static_cast<double>(upstream_.segment_bytes) - budget.earned;
          timeout_ms = std::clamp(static_cast<int>(missing * 1000 / static_cast<double>(rate)) + 1, 1, 50);
          upstream_limit = 0;  // wait for a whole segment
        }
      }
      if (queued_first) {
        int waiting = 0;
        ::ioctl(a, FIONREAD, &waiting);
        wants_[index] = waiting > 0;
        if (yielded) {
          // Looks again shortly rather than at a readable client at once.
          upstream_limit = 0;
          timeout_ms = std::min(timeout_ms, 5);
        }
      }
      yielded = false;
      pollfd p[2] = {{a, static_cast<short>(upstream_limit > 0 ? POLLIN : 0), 0},
                     {b, static_cast<short>(hung ? 0 : POLLIN), 0}};
      if (late_acks) timeout_ms = std::min(timeout_ms, kLateAckRenewUs / 1000);
      if (::poll(p, 2, timeout_ms) <= 0) continue;
      for (int i = 0; i < 2 && open && !frozen_; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const size_t limit = i == 0 ? upstream_limit : sizeof buf;
        if (limit == 0) continue;
        ssize_t n = 0;
        if (i == 0 && upstream_rate_ > 0) {
          // Spends what another connection may have spent meanwhile too.
          std::lock_guard budget_lock(budget.mu);
          size_t left = std::min(limit, static_cast<size_t>(std::max(budget.earned, 0.0)));
          if (queued_first && std::any_of(wants_.begin(), wants_.begin() + index, [](auto& w) { return w.load(); })) {
            left = 0;
            yielded = true;
          }
          n = left == 0 ? -2 : ::read(p[i].fd, buf, left);
          if (n > 0) budget.earned -= static_cast<double>(n);
        } else {
          n = ::read(p[i].fd, buf, limit);
        }
        if (n == -2) continue;
        if (n <= 0) {
          open = false;
          break;
        }
        if (hung) {
          hang_left_ -= n;  // taken in by the host, never passed on
          continue;
        }
        if (!send_all(i == 0 ? b : a, buf, static_cast<size_t>(n), generation)) open = false;
        passed_[i] += static_cast<uint64_t>(n);
        if (i == 1) passed_to_client();
      }
    }
    if (queued_first) wants_[index] = false;
    ::close(a);
    ::close(b);
  }

  // Reads each side that poll found ready and hands what came to
  // on_read(side, bytes in buf), which says whether to go on; false once a
  // side has closed or on_read said no.
  // `size` is the most read from the client's side, `size_back` from the
  // server's (`size` when not given).
  template <class OnRead>
  static bool read_ready(const pollfd (&p)[2], char* buf, size_t size, OnRead&& on_read, size_t size_back = 0) {
    for (int i = 0; i < 2; ++i) {
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const size_t most = i == 0 || size_back == 0 ? size : size_back;
      if (most == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, most);
      if (n <= 0 || !on_read(i, static_cast<size_t>(n))) return false;
    }
    return true;
  }

  // As pump, with every piece held for the delay: what is read goes into a
  // queue per direction with its due time, and goes out once it is due. At
  // most 16 MiB wait per direction; beyond that the side is not read.
  void pump_delayed(int a, int b) {
    using Clock = std::chrono::steady_clock;
    struct Piece {
      Clock::time_point due;
      std::string bytes;
    };
    constexpr size_t kMaxQueued = 16u << 20;
    const auto delay = std::chrono::milliseconds(delay_ms_.load());
    char buf[65536];
    const unsigned generation = cut_generation_;
    std::deque<Piece> queue[2];  // [0]: towards the server, [1]: towards the client
    size_t queued[2] = {0, 0};
    bool open = true;
    while (!done_ && open && cut_generation_ == generation) {
      if (frozen_) {
        ::usleep(20000);
        continue;
      }
      auto now = Clock::now();
      int timeout_ms = 50;
      for (int d = 0; d < 2 && open; ++d) {
        const int to = d == 0 ? b : a;
        while (open && !queue[d].empty() && queue[d].front().due <= now) {
          const std::string& bytes = queue[d].front().bytes;
          if (!send_all(to, bytes.data(), bytes.size(), generation)) open = false;
          passed_[d] += bytes.size();
          if (d == 1) passed_to_client();
          queued[d] -= bytes.size();
          queue[d].pop_front();
        }
        if (!queue[d].empty()) {
          const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(queue[d].front().due - now);
          timeout_ms = std::clamp(static_cast<int>(wait.count()) + 1, 1, timeout_ms);
        }
      }
      if (!open) break;
      pollfd p[2] = {{a, static_cast<short>(queued[0] < kMaxQueued ? POLLIN : 0), 0},
                     {b, static_cast<short>(queued[1] < kMaxQueued ? POLLIN : 0), 0}};
      if (::poll(p, 2, timeout_ms) <= 0) continue;
      now = Clock::now();
      open = read_ready(p, buf, sizeof buf, [&](int i, size_t n) {
        queue[i].push_back({now + delay, std::string(buf, n)});
        queued[i] += n;
        return true;
      });
    }
    ::close(a);
    ::close(b);
  }

  // As pump, for a relay that acknowledges ahead (RelayThrottle::ack_ahead):
  // what the client sends is read as it comes, up to 16 MiB held, and passed
  // on to the server at the upstream rate, a segment at a time.
  void pump_ack_ahead(int a, int b) {
    using Clock = std::chrono::steady_clock;
    const size_t max_held = upstream_.hop_buffer_bytes > 0 ? upstream_.hop_buffer_bytes : 16u << 20;
    bool draining = false;  // full: takes nothing until nearly empty
    char buf[65536];
    const unsigned generation = cut_generation_;
    std::string held;
    size_t held_from = 0;
    bool open = true;
    double earned = 0;
    auto earned_at = Clock::now();
    const bool late_acks = late_acks_;
    while (!done_ && open && cut_generation_ == generation) {
      if (late_acks) {
        const int zero = 0;
        ::setsockopt(a, IPPROTO_TCP, TCP_QUICKACK, &zero, sizeof zero);
      }
      if (frozen_) {
        ::usleep(late_acks ? kLateAckRenewUs : 20000);
        continue;
      }
      const auto now = Clock::now();
      const double rate = static_cast<double>(upstream_rate_.load());
      const double segment = static_cast<double>(upstream_.segment_bytes);
      earned = rate > 0 ? std::min(earned + std::chrono::duration<double>(now - earned_at).count() * rate, segment)
                        : segment;
      earned_at = now;
      int timeout_ms = late_acks ? kLateAckRenewUs / 1000 : 50;
      const size_t pending = held.size() - held_from;
      if (pending >= max_held) draining = true;
      if (pending <= upstream_.segment_bytes) draining = false;
      if (pending > 0 && !upstream_stalled_) {
        const size_t n = std::min(pending, static_cast<size_t>(earned));
        if (n == pending || n == upstream_.segment_bytes) {
          if (!send_all(b, held.data() + held_from, n, generation)) break;
          passed_[0] += n;
          held_from += n;
          if (rate > 0) earned -= static_cast<double>(n);
          if (held_from == held.size()) {
            held.clear();
            held_from = 0;
          }
          continue;
        }
        timeout_ms = std::clamp(static_cast<int>((segment - earned) * 1000 / rate) + 1, 1, timeout_ms);
      }
      const bool takes = pending < max_held && !draining;
      // A client that closed while the hop drains is read once it has.
      pollfd p[2] = {{takes ? a : -1, POLLIN, 0}, {b, POLLIN, 0}};
      if (::poll(p, 2, timeout_ms) <= 0) continue;
      const size_t room = std::min(sizeof buf, max_held - std::min(max_held, pending));
      open = read_ready(
          p, buf, takes ? room : 0,
          [&](int i, size_t n) {
        if (i == 0) {
          held.append(buf, n);
          return true;
        }
        const bool sent = send_all(a, buf, n, generation);
        passed_[1] += n;
        passed_to_client();
        return sent;
      },
          sizeof buf);
    }
    ::close(a);
    ::close(b);
  }

  // What a throttled uplink has earned and not yet spent, and when it last
  // earned: one per connection, or one for all (RelayThrottle::shared).
  struct Budget {
    std::mutex mu;
    double earned = 0;
    std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
  };

  // How often a relay that acknowledges late turns quick acknowledgements off.
  static constexpr int kLateAckRenewUs = 5000;

  uint16_t target_port_;
  RelayThrottle upstream_;
  std::atomic<size_t> upstream_rate_;
  std::atomic<bool> upstream_stalled_{false};
  std::atomic<int> delay_ms_{0};
  std::atomic<bool> late_acks_{false};
  std::atomic<int64_t> hang_left_{-1};  // -1: not hung
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<bool> frozen_{false};
  std::atomic<unsigned> cut_generation_{0};
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> max_connections_{SIZE_MAX};
  std::atomic<uint64_t> passed_[2] = {0, 0};  // [0]: towards the server, [1]: towards the client
  std::atomic<std::chrono::steady_clock::rep> last_to_client_{0};
  void passed_to_client() { last_to_client_ = std::chrono::steady_clock::now().time_since_epoch().count(); }
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::thread> pumps_;  // guarded by mutex_
  Budget shared_budget_;
  // Which connections of a shared uplink have bytes of the client's waiting,
  // by the order they were accepted (the first ones only).
  static constexpr size_t kMaxOrderedConnections = 64;
  std::array<std::atomic<bool>, kMaxOrderedConnections> wants_{};
};

// A port that completes TCP connects (the kernel's backlog does) but never
// accepts or answers.
using SilentListener = OpenPort;

}  // namespace orvane::testing
