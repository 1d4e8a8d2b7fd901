// Tunnelled connections over links that a fast loopback never shows: an
// uplink that is slow or takes nothing while the answer flows down, a client
// that stops reading from a server that checks its clients, and a server
// that is lost mid-transfer. Against the private test sshd (or a variant of
// it), with the test's own service behind the tunnel (tunnel_rig.h) and a
// relay that shapes the link between the tunnel's sessions and sshd
// (tests/ssh/tcp_relay.h).
#include <gtest/gtest.h>
#include <libssh2.h>
#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "launch/tunnel_rig.h"
#include "launch/tunnel_texts.h"
#include "remote_fs/sshd_variant.h"
#include "ssh/tcp_relay.h"
#include "support/thread_waits.h"
#include "util/sha256.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::Ending;
using testing::pattern_bytes;

// The tunnel tests' fixture under a suite name of this file's own.
class TunnelLinkTest : public tunnel_rig::TunnelTest {};

// Sends `body` on `fd` from a thread of its own, counting what the socket
// has taken; joined on destruction.
class Uploader {
 public:
  Uploader(int fd, std::string body)
      : fd_(fd), body_(std::move(body)), thread_([this, fd] {
          for (size_t off = 0; off < body_.size();) {
            const size_t piece = std::min<size_t>(65536, body_.size() - off);
            const ssize_t w = ::send(fd, body_.data() + off, piece, MSG_NOSIGNAL);
            if (w <= 0) return;
            off += static_cast<size_t>(w);
            sent_ = off;
          }
        }) {}
  // Ends the upload where it stands, so that a send the link holds up
  // returns at once.
  ~Uploader() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }

  size_t sent() const { return sent_; }
  // Waits until the socket has taken nothing more for `quiet` (the link
  // behind it is full), at most `bound`; true when that happened before the
  // whole body was taken.
  bool stalls(std::chrono::milliseconds quiet, std::chrono::seconds bound) const {
    const auto deadline = Clock::now() + bound;
    size_t seen = sent_;
    auto since = Clock::now();
    while (Clock::now() < deadline && sent_ < body_.size()) {
      std::this_thread::sleep_for(50ms);
      if (sent_ != seen) {
        seen = sent_;
        since = Clock::now();
      } else if (Clock::now() - since >= quiet) {
        return true;
      }
    }
    return false;
  }

 private:
  const int fd_;
  const std::string body_;
  std::atomic<size_t> sent_{0};
  std::thread thread_;
};

// Reads the answer's head and then `n` bytes of its body.
std::string read_head_and(int fd, size_t n) {
  std::string head;
  if (!testing::read_until(fd, head, "\r\n\r\n")) return "";
  std::string body = head.substr(head.find("\r\n\r\n") + 4);
  if (body.size() < n) body += testing::read_exactly(fd, n - body.size());
  return body;
}

// An upload whose link to the server is slow, then fast again, while a
// download larger than the channel's window flows on the same connection:
// the relay has to send window adjustments (one for every 512 KiB it takes)
// between the upload's packets, which keep the link full, and each reaches
// the server only behind what the SSH socket still holds of the upload. The
// whole download comes through while the upload crawls, and both ways
// arrive whole.
TEST_F(TunnelLinkTest, AnUploadOverASlowUplinkAndADownloadBothArriveWhole) {
  testing::TcpRelay link(static_cast<uint16_t>(env_.port()), {.bytes_per_second = 50000, .segment_bytes = 1400});
  trust_port(link.port());
  cfg_.port = link.port();
  ASSERT_TRUE(start().has_value());

  constexpr size_t kDown = LIBSSH2_CHANNEL_WINDOW_DEFAULT + (1 << 20);
  // 20 s at the link's rate.
  const std::string body = pattern_bytes(5, 1 << 20);
  // A download that stands still fails the read; one that flows waits a
  // few seconds at most for each adjustment.
  UniqueFd fd = testing::connect_local(cfg_.local_port, 15s);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(testing::send_all(
      fd.get(), "POST /both/" + std::to_string(kDown) + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n"));
  Uploader upload(fd.get(), body);
  const std::string down = read_head_and(fd.get(), kDown);
  ASSERT_EQ(down.size(), kDown) << "the download stood still with " << link.bytes_to_server()
                                << " bytes through to the server";
  EXPECT_TRUE(down == pattern_bytes(0, kDown));
  EXPECT_LT(link.bytes_to_server(), body.size()) << "the upload was over before the download";

  link.set_upstream_rate(0);
  const auto rest = testing::read_to_end(fd.get());
  EXPECT_EQ(rest.ending, Ending::Eof);
  EXPECT_EQ(rest.bytes.substr(0, 200), "\n" + sha256_hex(body) + " " + std::to_string(body.size()));
}

// The same with an uplink that takes nothing at all while the service
// answers: the relay sleeps (it neither spins on the socket the server's
// data arrives on, nor on the one that takes nothing), and the answer
// reaches the client as far as it can before libssh2 must send a window
// adjustment (which it sends before it hands over more): a quarter of the
// channel's 2 MiB window. Once the link takes bytes again, the rest of the
// answer comes, and the upload goes on to its end.
TEST_F(TunnelLinkTest, AStalledUplinkCostsNothingAndTheAnswerFlowsAsFarAsTheWindowAllows) {
  // A slow link that holds little, so that the SSH socket's send buffer is
  // full before the server's window for the upload is used up.
  testing::TcpRelay link(static_cast<uint16_t>(env_.port()), {.bytes_per_second = 200000, .segment_bytes = 1400});
  trust_port(link.port());
  cfg_.port = link.port();
  ASSERT_TRUE(start().has_value());

  constexpr size_t kDown = 1 << 20;
  const std::string body = pattern_bytes(9, 96 << 20);
  UniqueFd fd = testing::connect_local(cfg_.local_port);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(testing::send_all(fd.get(), "POST /both/" + std::to_string(kDown) +
                                              "?held HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                              "\r\n\r\n"));
  std::string head;
  ASSERT_TRUE(testing::read_until(fd.get(), head, "\r\n\r\n"));
  Uploader upload(fd.get(), body);
  link.stall_upstream();
  ASSERT_TRUE(upload.stalls(1s, 60s)) << "the upload did not fill the link";

  const auto cpu_before = testing::thread_cpu_ticks();
  const auto released = Clock::now();
  peer_.release_holds();
  // Within the client's 30 s read time-out, while the link still takes
  // nothing: all that needs no adjustment, a quarter of the window less the
  // head the relay has taken already. The last reads before that quarter
  // take less than the relay asks for.
  const size_t while_stalled = LIBSSH2_CHANNEL_WINDOW_DEFAULT / 4 - head.size();
  std::string down = head.substr(head.find("\r\n\r\n") + 4);
  down += testing::read_exactly(fd.get(), while_stalled - down.size());
  ASSERT_EQ(down.size(), while_stalled);
  std::this_thread::sleep_until(released + 8s);
  // OpenSSH's forward uses 0.01 CPU-s here; a relay that polls a socket it
  // cannot act on keeps a core busy (5 s), and still gets seconds of a
  // loaded machine. The test's own threads (the link, the service) wake
  // every 50 ms, which costs them up to a tenth of a second under the
  // sanitizers on a loaded machine.
  EXPECT_LT(testing::busiest_thread(cpu_before, testing::thread_cpu_ticks()), 500ms);

  link.set_upstream_rate(0);
  link.resume_upstream();
  const auto rest = testing::read_to_end(fd.get());
  EXPECT_EQ(rest.ending, Ending::Eof);
  down += rest.bytes.substr(0, kDown - std::min(kDown, down.size()));
  EXPECT_TRUE(down == pattern_bytes(0, kDown));
  EXPECT_EQ(rest.bytes.substr(kDown - while_stalled), "\n" + sha256_hex(body) + " " + std::to_string(body.size()));
}

// A server that checks its clients (ClientAliveInterval 2, CountMax 2: one
// that answers nothing for a few probes is dropped) and a client that stops
// reading for far longer than that, in the middle of an answer larger than every buffer
// on the way: the relay keeps the session answering while it holds what the
// client has not read, and everything arrives.
TEST_F(TunnelLinkTest, AClientThatPausesGetsEverythingFromAServerThatChecksItsClients) {
  testing::SshdVariant strict(env_, {"ClientAliveInterval 2", "ClientAliveCountMax 2"});
  trust_port(strict.port());
  cfg_.port = strict.port();
  ASSERT_TRUE(start().has_value());

  constexpr size_t kTotal = 256 << 20;
  UniqueFd fd = testing::connect_local(cfg_.local_port);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(testing::send_all(fd.get(), testing::get("/stream/" + std::to_string(kTotal))));
  std::string first = read_head_and(fd.get(), 1 << 20);
  ASSERT_EQ(first.size(), 1u << 20);
  // Longer than the server gives a silent client: the point of the test.
  std::this_thread::sleep_for(15s);

  // The rest, hashed as it comes, against the pattern hashed piece by piece.
  Sha256 got;
  Sha256 expected;
  got.update(first);
  size_t total = first.size();
  char buf[1 << 16];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) {
    got.update(std::string_view(buf, static_cast<size_t>(n)));
    total += static_cast<size_t>(n);
  }
  EXPECT_EQ(n, 0) << "the answer ended with " << os_error_text(errno);
  EXPECT_EQ(total, kTotal);
  for (size_t off = 0; off < kTotal; off += 1 << 20) expected.update(pattern_bytes(off, 1 << 20));
  EXPECT_EQ(got.finish_hex(), expected.finish_hex());
  EXPECT_EQ(strict.log().find("Timeout, client not responding"), std::string::npos);
}

// A link that freezes, or a server that hangs while its host still takes
// bytes in, in the middle of a transfer that keeps the socket full (an
// upload over a 100 kB/s uplink) or empty (a download): a keepalive request
// falls due while the socket has no room, the link drains a little after
// it, then nothing more comes. The connection ends within the silence bound
// and one keepalive interval of the fault, with "peer silent", long before
// the I/O time-out and the idle limit. Its twin, an upload through a hop
// that takes nothing for seconds at a time while it drains, but never for
// the silence bound, is never ended, and arrives whole.
TEST_F(TunnelLinkTest, AFrozenLinkOrAHungServerEndsATransferWithinTheBoundAndADrainingOneDoesNot) {
  enum class Fault { kNone, kFreeze, kHang };
  struct Case {
    const char* name;
    testing::RelayThrottle link;
    bool upload;  // else a download
    // Bytes through to the server (an upload) or to the client (a
    // download) when the fault comes.
    uint64_t fault_after;
    Fault fault;
  };
  // Three keepalive intervals of the uplink.
  constexpr uint64_t kThreeIntervals = 3 * 2 * 100'000;
  const Case cases[] = {
      {"an upload over 100 kB/s, the link frozen", {.bytes_per_second = 100'000, .segment_bytes = 1400}, true,
       kThreeIntervals, Fault::kFreeze},
      {"an upload over 100 kB/s, the server hung", {.bytes_per_second = 100'000, .segment_bytes = 1400}, true,
       kThreeIntervals, Fault::kHang},
      {"a download, the link frozen", {}, false, 256 * 1024, Fault::kFreeze},
      {"an upload through a hop that drains 12 kB at 4 kB/s",
       {.bytes_per_second = 4000, .segment_bytes = 1400, .ack_ahead = true, .hop_buffer_bytes = 12000}, true, 0,
       Fault::kNone},
  };
  TunnelOptions options = tunnel_rig::quick_options();
  // Neither ends these connections within the bound below.
  options.session.io_timeout = 30s;
  options.idle_limit = 45s;
  const auto interval = options.session.keepalive_interval;
  const auto bound = (options.session.max_unanswered_keepalives + 1) * interval;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logged = log_from_now();
    testing::TcpRelay link(static_cast<uint16_t>(env_.port()), c.link);
    testing::TunnelPeer service("A");
    RemoteConfig cfg = through(link.port());
    cfg.remote_port = service.port();
    ASSERT_TRUE(start(*state_, cfg, options).has_value());

    UniqueFd fd = testing::connect_local(cfg.local_port, 60s);
    ASSERT_TRUE(fd);
    const std::string body = pattern_bytes(7, c.fault == Fault::kNone ? 48 * 1024 : 64 << 20);
    const std::string head = c.upload ? "POST /sha256 HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n"
                                      : testing::get("/stream/1073741824");
    ASSERT_TRUE(testing::send_all(fd.get(), head));
    std::optional<Uploader> upload;
    if (c.upload) upload.emplace(fd.get(), body);
    if (c.fault == Fault::kNone) {
      const auto r = testing::read_to_end(fd.get());
      EXPECT_EQ(r.ending, Ending::Eof);
      EXPECT_EQ(testing::body_of(r.bytes), sha256_hex(body) + " " + std::to_string(body.size()));
      EXPECT_EQ(logged().find(tunnel_texts::kLogPeerSilent), std::string::npos) << logged();
      continue;
    }
    const uint64_t base = c.upload ? link.bytes_to_server() : link.bytes_to_client();
    std::atomic<Clock::time_point> fault_at{};
    std::jthread faulter([&](std::stop_token stop) {
      const auto passed = [&] { return (c.upload ? link.bytes_to_server() : link.bytes_to_client()) - base; };
      while (!stop.stop_requested() && passed() < c.fault_after) std::this_thread::sleep_for(5ms);
      if (stop.stop_requested()) return;
      fault_at = Clock::now();
      if (c.fault == Fault::kFreeze) {
        link.freeze();
      } else {
        link.hang(int64_t{1} << 30);
      }
    });
    const auto r = testing::read_to_end(fd.get());
    const auto ended = Clock::now();
    faulter.request_stop();
    faulter.join();
    ASSERT_NE(fault_at.load(), Clock::time_point{}) << "the transfer ended before the fault: " << logged();
    // A reset, never an answer: the system reports it once, to the read or
    // to the upload's write, whichever comes first.
    EXPECT_TRUE(r.ending == Ending::Error || (c.upload && r.bytes.empty()))
        << "read ended with " << static_cast<int>(r.ending) << " after " << r.bytes.size() << " bytes";
    // The link carried bytes last just before the fault: the bound and one
    // interval after it, the teardown, and slack for a loaded machine.
    EXPECT_LT(ended - fault_at.load(), bound + interval + 3s) << "ended after " << (ended - fault_at.load()) / 1ms
                                                               << " ms: " << logged();
    EXPECT_TRUE(tunnel_rig::eventually([&] { return logged().find(tunnel_texts::kLogPeerSilent) != std::string::npos; }))
        << logged();
  }
}

// A server that hangs with a request waiting, behind a host whose kernel
// still takes in what the relay sends it (the relay frozen both ways, its
// connections open): the relay's keepalive requests are acknowledged, by
// the host, at once or as late as across a real network, and never
// answered. The connection ends within the silence bound and one interval.
// Its twin, a server behind the same late acknowledgements that stays quiet
// for longer than the bound but answers the keepalives, keeps its
// connection, and the answer arrives whole.
TEST_F(TunnelLinkTest, AServerThatHangsBehindAHostThatStillAcknowledgesIsFoundWithinTheBound) {
  struct Case {
    const char* name;
    bool late_acks;
    bool hangs;
  };
  const Case cases[] = {
      {"acknowledged at once, the server hangs", false, true},
      {"acknowledged 40 ms late, the server hangs", true, true},
      {"acknowledged 40 ms late, the server answers after a long quiet", true, false},
  };
  const TunnelOptions options = tunnel_rig::quick_options();
  const auto interval = options.session.keepalive_interval;
  const auto bound = (options.session.max_unanswered_keepalives + 1) * interval;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logged = log_from_now();
    testing::TcpRelay link(static_cast<uint16_t>(env_.port()));
    if (c.late_acks) link.acknowledge_late();
    testing::TunnelPeer service("A");
    RemoteConfig cfg = through(link.port());
    cfg.remote_port = service.port();
    ASSERT_TRUE(start(*state_, cfg, options).has_value());

    UniqueFd fd = testing::connect_local(cfg.local_port, 10s);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(testing::send_all(fd.get(), testing::get("/hold")));
    std::string got;
    ASSERT_TRUE(testing::read_until(fd.get(), got, "first\n"));
    if (!c.hangs) {
      std::this_thread::sleep_for(bound + 2 * interval);
      service.release_holds();
      const auto rest = testing::read_to_end(fd.get());
      EXPECT_EQ(rest.ending, Ending::Eof);
      EXPECT_EQ(testing::body_of(got + rest.bytes), "first\nsecond\n");
      EXPECT_EQ(logged().find(tunnel_texts::kLogPeerSilent), std::string::npos);
      continue;
    }
    link.freeze();
    const auto frozen_at = Clock::now();
    const auto r = testing::read_to_end(fd.get());
    const auto ended = Clock::now();
    const auto took = ended - frozen_at;
    EXPECT_EQ(r.ending, Ending::Error);
    EXPECT_EQ(r.error, ECONNRESET);
    // The program counts the silence from the last bytes it heard from the
    // server (an answer to a keepalive, up to an interval before the
    // freeze), which the link passed on last: no sooner than the bound
    // after those, less the request's own round trip through a loaded
    // machine, and one interval after the freeze at the latest, with a
    // second of slack for a loaded machine.
    const auto heard_last = link.last_to_client();
    ASSERT_NE(heard_last, Clock::time_point{});
    EXPECT_GE(ended - heard_last, bound - 500ms) << "ended " << (ended - heard_last) / 1ms << " ms after the last bytes";
    EXPECT_LT(took, bound + interval + 1s) << "ended after " << took / 1ms << " ms";
    EXPECT_NE(logged().find(tunnel_texts::kLogPeerSilent), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::launch
