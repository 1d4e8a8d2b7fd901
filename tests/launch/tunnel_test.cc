// Tunnels against the private test sshd: a small HTTP service of the test's
// own stands in for the service on the machine (sshd reaches it on
// 127.0.0.1), and the test talks to the tunnel's local port like a page
// would. Slow, stalled and cut links sit between the tunnel's sessions and
// sshd (tests/ssh/tcp_relay.h).
#include "launch/tunnel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "launch/remote_rig.h"
#include "launch/tunnel_peer.h"
#include "launch/tunnel_rig.h"
#include "launch/tunnel_texts.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "ssh/tcp_relay.h"
#include "support/pause_process.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::body_of;
using testing::Ending;
using testing::round_trip;
using testing::get;
using testing::pattern_bytes;
using testing::post;
namespace tt = tunnel_texts;

using tunnel_rig::eventually;
using tunnel_rig::kToken;
using tunnel_rig::quick_options;
using tunnel_rig::TunnelTest;
using tunnel_rig::url_of;

// What one request should bring back.
struct Transfer {
  const char* name;
  std::string request;
  bool half_close;
  std::string expected_body;
};

std::vector<Transfer> transfers() {
  const std::string body = pattern_bytes(7, 8 << 20);
  const std::string digest = sha256_hex(body) + " " + std::to_string(body.size());
  return {
      {"POST of 8 MiB, then the client shuts its writing half", post("/sha256", body), true, digest},
      {"POST of 8 MiB on an open connection", post("/sha256", body), false, digest},
      {"streamed answer of 32 MiB", get("/stream/33554432"), false, pattern_bytes(0, 32 << 20)},
      {"8 MiB echoed while it is sent", post("/echo", body), false, body},
  };
}

void expect_transfer(const Transfer& t, const testing::Received& r) {
  SCOPED_TRACE(t.name);
  EXPECT_EQ(r.ending, Ending::Eof);
  const std::string got = body_of(r.bytes);
  // Digests, not the bytes: a failure should not print megabytes.
  EXPECT_EQ(got.size(), t.expected_body.size());
  EXPECT_EQ(sha256_hex(got), sha256_hex(t.expected_body));
}

TEST_F(TunnelTest, LargeBodiesAndStreamedAnswersPassIntact) {
  ASSERT_TRUE(start().has_value());
  for (const auto& t : transfers()) expect_transfer(t, round_trip(cfg_.local_port, t.request, t.half_close));
}

TEST_F(TunnelTest, SeveralConnectionsAtOnceEachGetTheirOwnBytes) {
  ASSERT_TRUE(start().has_value());
  const auto all = transfers();
  // Five at once, each on a session of its own.
  std::vector<std::future<testing::Received>> running;
  for (size_t i = 0; i < 5; ++i) {
    const auto& t = all[i % all.size()];
    running.push_back(std::async(std::launch::async, [&] { return round_trip(cfg_.local_port, t.request, t.half_close); }));
  }
  for (size_t i = 0; i < running.size(); ++i) expect_transfer(all[i % all.size()], running[i].get());
}

// The commands as the front end calls them, through the program's bridge.
TEST_F(TunnelTest, CommandsReportAndRemoveWhatTheMapHolds) {
  HeadlessHost host;
  Program program(host);
  const auto invoke = [&](const std::string& name, Json args) {
    std::promise<Reply> answer;
    Call call;
    call.name = name;
    call.payload = std::move(args);
    call.respond = [&answer](Reply r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(program.dispatcher().dispatch_command(std::move(call)));
    return answer.get_future().get();
  };
  const Json port_arg = {{"localPort", cfg_.local_port}};
  const auto status = [&] {
    auto r = invoke("cached_connection_status", port_arg);
    return r ? r->dump() : "error: " + r.error();
  };

  EXPECT_EQ(status(), "null");
  // ensure_tunnel answers null and starts nothing.
  EXPECT_EQ(invoke("ensure_tunnel", {{"cfg", remote_config_to_json(cfg_)}}), Reply(Json(nullptr)));
  EXPECT_EQ(status(), "null");
  EXPECT_EQ(testing::connect_local(cfg_.local_port).get(), -1);

  ASSERT_TRUE(start(program.state(), cfg_).has_value());
  const std::string url = url_of(cfg_.local_port);
  EXPECT_EQ(status(), fmt::format(R"({{"localPort":{},"remotePort":{},"installRoot":"/srv/orvane","url":"{}",)"
                                  R"("embedUrl":"{}?desktop_token={}"}})",
                                  cfg_.local_port, cfg_.remote_port, url, url, kToken));
  EXPECT_EQ(body_of(round_trip(cfg_.local_port, get("/which")).bytes), "A");

  EXPECT_EQ(invoke("disconnect_tunnel", port_arg), Reply(Json(nullptr)));
  EXPECT_EQ(status(), "null");
  // A port without a tunnel is no error; both calls log their line.
  const uint16_t other = testing::free_local_port();
  EXPECT_EQ(invoke("disconnect_tunnel", {{"localPort", other}}), Reply(Json(nullptr)));
  const std::string log = desktop_log_text();
  EXPECT_NE(log.find(fmt::format(tt::kLogDisconnect, cfg_.local_port)), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format(tt::kLogDisconnect, other)), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
  EXPECT_TRUE(program.shutdown());
}

TEST_F(TunnelTest, AfterDisconnectNewConnectionsAreRefusedWhileAnOpenOneFinishes) {
  ASSERT_TRUE(start().has_value());
  UniqueFd held = testing::connect_local(cfg_.local_port);
  ASSERT_TRUE(held);
  const std::string hold = get("/hold");
  ASSERT_EQ(::send(held.get(), hold.data(), hold.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hold.size()));
  std::string got;
  ASSERT_TRUE(testing::read_until(held.get(), got, "first\n"));

  ASSERT_TRUE(disconnect_tunnel(*state_, cfg_.local_port).has_value());
  // The listener has closed its port by the time disconnect answers.
  errno = 0;
  EXPECT_FALSE(testing::connect_local(cfg_.local_port));
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(cached_connection_status(*state_, cfg_.local_port).value(), Json(nullptr));

  peer_.release_holds();
  const auto rest = testing::read_to_end(held.get());
  EXPECT_EQ(rest.ending, Ending::Eof);
  EXPECT_EQ(body_of(got + rest.bytes), "first\nsecond\n");
}

TEST_F(TunnelTest, ALaunchOnTheSamePortReplacesTheTunnelAndLeavesOpenConnections) {
  testing::TunnelPeer peer_b("B");
  ASSERT_TRUE(start().has_value());
  UniqueFd held = testing::connect_local(cfg_.local_port);
  ASSERT_TRUE(held);
  const std::string hold = get("/hold");
  ASSERT_EQ(::send(held.get(), hold.data(), hold.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hold.size()));
  std::string got;
  ASSERT_TRUE(testing::read_until(held.get(), got, "first\n"));

  RemoteConfig to_b = cfg_;
  to_b.remote_port = peer_b.port();
  to_b.install_root = "/srv/b";
  ASSERT_TRUE(start(*state_, to_b).has_value());
  const Json status = cached_connection_status(*state_, cfg_.local_port).value();
  EXPECT_EQ(status["remotePort"], peer_b.port());
  EXPECT_EQ(status["installRoot"], "/srv/b");
  EXPECT_EQ(body_of(round_trip(cfg_.local_port, get("/which")).bytes), "B");

  // The connection of the old tunnel goes on to its own end.
  peer_.release_holds();
  const auto rest = testing::read_to_end(held.get());
  EXPECT_EQ(rest.ending, Ending::Eof);
  EXPECT_EQ(body_of(got + rest.bytes), "first\nsecond\n");
  held.reset();

  // And back, while the closed connections of both linger on the port.
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(body_of(round_trip(cfg_.local_port, get("/which")).bytes), "A");
}

// A port that another program listens on is never reported as a tunnel:
// the launch would otherwise hand the desktop token to that program.
TEST_F(TunnelTest, APortAnotherProgramListensOnFailsTheLaunch) {
  struct Case {
    const char* name;
    int family;
    bool any_address;
    bool reuse_addr;
    bool reuse_port;
  };
  const Case cases[] = {
      {"127.0.0.1", AF_INET, false, false, false},
      {"127.0.0.1 with SO_REUSEADDR", AF_INET, false, true, false},
      {"127.0.0.1 with SO_REUSEADDR and SO_REUSEPORT", AF_INET, false, true, true},
      {"0.0.0.0 with SO_REUSEADDR", AF_INET, true, true, false},
      {"[::] for IPv4 and IPv6", AF_INET6, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd other(::socket(c.family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int one = 1;
    const int zero = 0;
    if (c.reuse_addr) ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (c.reuse_port) ::setsockopt(other.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    uint16_t port = 0;
    if (c.family == AF_INET6) {
      ::setsockopt(other.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 addr{};
      addr.sin6_family = AF_INET6;
      addr.sin6_addr = in6addr_any;
      ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      ::getsockname(other.get(), reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin6_port);
    } else {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(c.any_address ? INADDR_ANY : INADDR_LOOPBACK);
      ASSERT_EQ(::bind(other.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      socklen_t len = sizeof addr;
      ::getsockname(other.get(), reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin_port);
    }
    ASSERT_EQ(::listen(other.get(), 8), 0);

    RemoteConfig cfg = cfg_;
    cfg.local_port = port;
    auto started = start(*state_, cfg);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(display_desktop_error(started.error()), fmt::format(tt::kBindFailed, port, os_error_text(EADDRINUSE)));
    EXPECT_EQ(cached_connection_status(*state_, port).value(), Json(nullptr));
    // Connections to the port still reach the other program.
    UniqueFd client = testing::connect_local(port);
    ASSERT_TRUE(client);
    pollfd p{other.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
  }
}

TEST_F(TunnelTest, FailedSetUpClosesTheConnectionAndTheListenerGoesOn) {
  struct Case {
    const char* name;
    std::function<void(RemoteConfig&)> change;
  };
  const Case cases[] = {
      {"nothing listens on remotePort", [](RemoteConfig& c) { c.remote_port = testing::free_local_port(); }},
      {"the SSH login is refused",
       [this](RemoteConfig& c) {
         c.private_key = (home_.path() / "no-such-key").string();
         c.password = std::nullopt;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteConfig cfg = cfg_;
    c.change(cfg);
    ASSERT_TRUE(start(*state_, cfg).has_value());
    for (int i = 0; i < 2; ++i) {
      const auto r = round_trip(cfg.local_port, get("/which"));
      EXPECT_NE(r.ending, Ending::Timeout);
      EXPECT_EQ(r.bytes, "");
    }
    EXPECT_NE(cached_connection_status(*state_, cfg.local_port).value(), Json(nullptr));
  }
  // Each failure says why in the log, not only by a closed connection.
  EXPECT_TRUE(eventually([&] {
    const std::string log = desktop_log_text();
    size_t n = 0;
    for (size_t at = 0; (at = log.find("tunnel connection set-up failed: ", at)) != std::string::npos; ++at) ++n;
    return n >= 4;
  })) << desktop_log_text();
}

// Between the tunnel's sessions and sshd sits a link that takes 2 MiB/s
// upstream; the answers come back at full speed.
TEST_F(TunnelTest, ASlowLinkCarriesEverythingAndADisconnectDoesNotCutItsTransfer) {
  testing::TcpRelay slow(static_cast<uint16_t>(env_.port()), {.bytes_per_second = 2 << 20, .segment_bytes = 16384});
  trust_port(slow.port());
  cfg_.port = slow.port();
  ASSERT_TRUE(start().has_value());

  const std::string body = pattern_bytes(3, 1 << 20);
  const Transfer slow_transfers[] = {
      {"1 MiB up", post("/sha256", body), true, sha256_hex(body) + " " + std::to_string(body.size())},
      {"1 MiB up and back", post("/echo", body), false, body},
      {"8 MiB down", get("/stream/8388608"), false, pattern_bytes(0, 8 << 20)},
  };
  std::vector<std::future<testing::Received>> running;
  for (const auto& t : slow_transfers) {
    running.push_back(std::async(std::launch::async, [&] { return round_trip(cfg_.local_port, t.request, t.half_close); }));
  }
  // Stop the tunnel while those are under way (the service has them all):
  // they go on to their end.
  ASSERT_TRUE(eventually([&] { return peer_.accepted() >= 3; }, 30s));
  ASSERT_TRUE(disconnect_tunnel(*state_, cfg_.local_port).has_value());
  EXPECT_FALSE(testing::connect_local(cfg_.local_port));
  for (size_t i = 0; i < running.size(); ++i) expect_transfer(slow_transfers[i], running[i].get());
}

TEST_F(TunnelTest, AStalledOrCutLinkEndsTheConnectionWithinBounds) {
  struct Case {
    const char* name;
    bool upload;  // else a download
    // The uplink's rate (0: loopback's). A slow one is still full of the
    // upload when it freezes, so no keepalive request can go out.
    size_t uplink_bytes_per_second;
    // What happens to the link once the transfer is under way.
    void (*fault)(testing::TcpRelay&);
    const char* log_line;
  };
  const Case cases[] = {
      {"link freezes during a download", false, 0, [](testing::TcpRelay& r) { r.freeze(); }, tt::kLogPeerSilent},
      {"link freezes during an upload", true, 0, [](testing::TcpRelay& r) { r.freeze(); }, tt::kLogPeerSilent},
      {"slow link freezes during an upload", true, 200'000, [](testing::TcpRelay& r) { r.freeze(); },
       tt::kLogPeerSilent},
      {"server side killed during a download", false, 0, [](testing::TcpRelay& r) { r.cut(); },
       "tunnel remote read failed: "},
  };
  const std::string chunk = pattern_bytes(0, 1 << 20);
  TunnelOptions options = quick_options();
  // Far above the bound below: only the keepalives may end these.
  options.session.io_timeout = 30s;
  const auto interval = options.session.keepalive_interval;
  const auto bound = (options.session.max_unanswered_keepalives + 1) * interval;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logged = log_from_now();
    testing::TcpRelay link(static_cast<uint16_t>(env_.port()), {.bytes_per_second = c.uplink_bytes_per_second});
    const RemoteConfig cfg = through(link.port());
    ASSERT_TRUE(start(*state_, cfg, options).has_value());

    UniqueFd fd = testing::connect_local(cfg.local_port);
    ASSERT_TRUE(fd);
    // A download of 1 GiB, or an upload that sends until the connection
    // breaks: neither ends before the fault.
    const std::string head = c.upload ? "POST /sha256 HTTP/1.1\r\nContent-Length: 1099511627776\r\n\r\n"
                                      : get("/stream/1073741824");
    ASSERT_EQ(::send(fd.get(), head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // Joined also when an assertion below ends the case early.
    std::atomic<int> writer_error = 0;
    std::jthread writer([&] {
      while (c.upload && ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
      if (c.upload) writer_error = errno;
    });
    if (c.upload) {
      // Well under way, its connection long set up.
      const uint64_t base = link.bytes_to_server();
      ASSERT_TRUE(eventually([&] { return link.bytes_to_server() - base >= 256 * 1024; }, 30s));
    } else {
      std::string first;
      ASSERT_TRUE(testing::read_until(fd.get(), first, "\r\n\r\n"));
    }
    c.fault(link);
    const auto fault_at = Clock::now();
    const auto r = testing::read_to_end(fd.get());
    const auto took = Clock::now() - fault_at;
    // Silence is noticed within the bound and one interval; then the
    // teardown, and slack for a loaded machine.
    EXPECT_LT(took, bound + interval + 3s) << "ended after " << took / 1ms << " ms";
    ::shutdown(fd.get(), SHUT_RDWR);
    writer.join();
    // A reset, never an end of file: the client must not take what it got
    // for the whole answer. The system reports it once, to the read or to
    // the upload's write, whichever comes first.
    EXPECT_TRUE((r.ending == Ending::Error && r.error == ECONNRESET) || writer_error == ECONNRESET)
        << "read ended with " << static_cast<int>(r.ending) << " (" << r.error << "), the upload with "
        << writer_error;
    EXPECT_TRUE(eventually([&] { return logged().find(c.log_line) != std::string::npos; })) << logged();
  }
}

TEST_F(TunnelTest, AQuietConnectionLivesOnKeepalivesAndDiesOfIdleness) {
  struct Case {
    const char* name;
    std::chrono::seconds keepalive;
    std::chrono::milliseconds idle_limit;
    // How long the whole program stops once the connection is relayed,
    // and how long the connection is quiet after that (when it stays open).
    std::chrono::milliseconds pause;
    std::chrono::milliseconds quiet;
    bool stays_open;
  };
  const Case cases[] = {
      // An idle limit a keepalive arrives within even when a loaded
      // machine delays one by seconds, and a peer taken for gone only after
      // eight silent seconds; the quiet outlasts the idle limit.
      {"keepalives every 2 s, idle limit 8 s", 2s, 8000ms, 0ms, 12000ms, true},
      // The relay sends no keepalive while it does not run: the server,
      // silent for longer than the keepalive bounds allow, answers the first
      // one after the pause and is no more taken for gone than the
      // connection for idle, then or in the quiet that follows.
      {"keepalives every 2 s, the program stopped for 9 s", 2s, 8000ms, 9000ms, 8000ms, true},
      {"no keepalive in time, idle limit 1 s", 3600s, 1000ms, 0ms, 0ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelOptions options;
    options.session.keepalive_interval = c.keepalive;
    options.idle_limit = c.idle_limit;
    // A service of the case's own: a released hold stays released.
    testing::TunnelPeer service("A");
    RemoteConfig cfg = cfg_;
    cfg.local_port = testing::free_local_port();
    cfg.remote_port = service.port();
    ASSERT_TRUE(start(*state_, cfg, options).has_value());

    UniqueFd fd = testing::connect_local(cfg.local_port, 10s);
    ASSERT_TRUE(fd);
    if (c.stays_open) {
      // The first half of a held answer: the relay runs, and from here
      // nothing moves until the hold is released.
      const std::string hold = get("/hold");
      ASSERT_EQ(::send(fd.get(), hold.data(), hold.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hold.size()));
      std::string got;
      ASSERT_TRUE(testing::read_until(fd.get(), got, "first\n"));
      if (c.pause > 0ms) testing::pause_this_process(c.pause);
      std::this_thread::sleep_for(c.quiet);
      service.release_holds();
      const auto rest = testing::read_to_end(fd.get());
      EXPECT_EQ(rest.ending, Ending::Eof);
      EXPECT_EQ(body_of(got + rest.bytes), "first\nsecond\n");
      EXPECT_EQ(desktop_log_text().find(tt::kLogIdleTimeout), std::string::npos);
      EXPECT_EQ(desktop_log_text().find(tt::kLogPeerSilent), std::string::npos);
    } else {
      const auto r = testing::read_to_end(fd.get());
      EXPECT_EQ(r.ending, Ending::Eof);
      EXPECT_EQ(r.bytes, "");
      EXPECT_NE(desktop_log_text().find(tt::kLogIdleTimeout), std::string::npos);
    }
  }
}

// Shutdown with every kind of connection open: each thread sees its stop
// token, drops its session without waiting for the server and is joined.
TEST_F(TunnelTest, ProgramShutdownJoinsEveryTunnelThreadWhileDataIsInFlight) {
  HeadlessHost host;
  auto program = std::make_unique<Program>(host);
  testing::TcpRelay frozen(static_cast<uint16_t>(env_.port()));
  const RemoteConfig second = through(frozen.port());
  ASSERT_TRUE(start(program->state(), cfg_).has_value());
  ASSERT_TRUE(start(program->state(), second).has_value());

  std::vector<UniqueFd> clients;
  const auto open = [&](uint16_t port, const std::string& request, const std::string& until) {
    UniqueFd fd = testing::connect_local(port);
    ASSERT_TRUE(fd);
    ASSERT_EQ(::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string got;
    if (!until.empty()) {
      ASSERT_TRUE(testing::read_until(fd.get(), got, until));
    }
    clients.push_back(std::move(fd));
  };
  // A download whose reader has stopped reading, with the relay's queue full.
  open(cfg_.local_port, get("/stream/268435456"), "\r\n\r\n");
  // An upload still being sent (its head only; the body never comes).
  open(cfg_.local_port, post("/sha256", std::string(1 << 20, 'x')).substr(0, 1 << 16), "");
  // An answer held back by the service.
  open(cfg_.local_port, get("/hold"), "first\n");
  // A download over a link that has just frozen.
  open(second.local_port, get("/stream/268435456"), "\r\n\r\n");
  frozen.freeze();

  EXPECT_TRUE(program->shutdown());
  // Each answer cut short ends in a reset, never in what would pass for its
  // end.
  for (auto& fd : clients) {
    SCOPED_TRACE(fd.get());
    const auto r = testing::read_to_end(fd.get());
    EXPECT_EQ(r.ending, Ending::Error);
    EXPECT_EQ(r.error, ECONNRESET);
  }
  EXPECT_FALSE(testing::connect_local(cfg_.local_port));
  EXPECT_FALSE(testing::connect_local(second.local_port));
  program.reset();
}

// Shutdown while a connection opens its session through a link that froze
// before the server's greeting (a handshake that never finishes): the
// connection's thread ends at once and is joined, and its client sees the
// connection end, instead of the shutdown waiting out the session's 30 s
// I/O time-out.
TEST_F(TunnelTest, ProgramShutdownWhileAConnectionOpensItsSessionJoinsItsThread) {
  HeadlessHost host;
  auto program = std::make_unique<Program>(host);
  testing::TcpRelay frozen(static_cast<uint16_t>(env_.port()));
  frozen.freeze();
  RemoteConfig via = cfg_;
  via.port = frozen.port();
  ASSERT_TRUE(start(program->state(), via).has_value());

  UniqueFd client = testing::connect_local(via.local_port);
  ASSERT_TRUE(client);
  const std::string request = get("/hello");
  ASSERT_EQ(::send(client.get(), request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  ASSERT_TRUE(eventually([&] { return frozen.connections() > 0; }, 30s)) << "the connection never reached the link";

  const auto begun = Clock::now();
  EXPECT_TRUE(program->shutdown()) << "a thread was still running at the end of the shutdown's bound";
  EXPECT_LT(Clock::now() - begun, Program::kShutdownBound);
  const auto r = testing::read_to_end(client.get());
  EXPECT_NE(r.ending, Ending::Timeout);
  EXPECT_EQ(r.bytes, "");
  EXPECT_FALSE(testing::connect_local(via.local_port));
  program.reset();
}

TEST_F(TunnelTest, APoisonedMapFailsEveryTunnelCallAndBindsNothing) {
  try {
    auto guard = state_->tunnels.lock();
    throw std::runtime_error("a holder fails half-way");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "desktop tunnels state lock poisoned";
  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(display_desktop_error(started.error()), poisoned);
  EXPECT_FALSE(testing::connect_local(cfg_.local_port));
  EXPECT_EQ(display_desktop_error(disconnect_tunnel(*state_, cfg_.local_port).error()), poisoned);
  EXPECT_EQ(display_desktop_error(cached_connection_status(*state_, cfg_.local_port).error()), poisoned);
}

}  // namespace
}  // namespace orvane::launch
