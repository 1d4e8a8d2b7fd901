// What an idle tunnelled connection costs, and that its sleep loses nothing:
// between bursts of traffic a relay sleeps on its sockets until one of them
// is ready, a keepalive or a check falls due, or the program stops. Against
// the private test sshd, with the test's own service behind the tunnel
// (tests/launch/tunnel_rig.h).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "launch/tunnel_rig.h"
#include "ssh/tcp_relay.h"
#include "support/spread_sizes.h"
#include "support/thread_waits.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;

// The tunnel tests' fixture under a suite name of this file's own.
class TunnelIdleTest : public tunnel_rig::TunnelTest {};

using testing::read_exactly;
using testing::send_all;

TEST_F(TunnelIdleTest, IdleConnectionsSleepUntilTheirServiceAnswers) {
  ASSERT_TRUE(start().has_value());
  const auto known = testing::thread_waits();
  // Three connections, each in the middle of an answer that the service
  // holds back: their relays run, and from here nothing moves.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    UniqueFd fd = testing::connect_local(cfg_.local_port, 10s);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(send_all(fd.get(), testing::get("/hold")));
    std::string got;
    ASSERT_TRUE(testing::read_until(fd.get(), got, "first\n"));
    held.push_back(std::move(fd));
  }
  // Each session's first keepalive goes out at its first idle pass; its
  // answer comes in meanwhile.
  std::this_thread::sleep_for(500ms);

  const auto from = testing::thread_waits();
  std::this_thread::sleep_for(2s);
  const long waits = testing::waits_of_new_threads(known, from, testing::thread_waits());
  // Relays that nap 2 ms at a time go to sleep hundreds of times each in
  // these 2 s; relays that sleep on their sockets, with the next keepalive
  // 20 s away, not once. The service's threads wait for the release.
  EXPECT_LT(waits, 10);

  // Asleep is not deaf: the rest of each answer comes through, within the
  // clients' 10 s read time-out, where a relay that missed it would sleep
  // until its next keepalive 20 s away.
  peer_.release_holds();
  for (auto& fd : held) {
    const auto rest = testing::read_to_end(fd.get());
    EXPECT_EQ(rest.ending, testing::Ending::Eof);
    EXPECT_EQ(rest.bytes, "second\n");
  }
}

// A sleeping relay still wakes for every keepalive: seen from the link
// between the tunnel and sshd, requests keep going out while nothing else
// does, though the idle limit is half an hour away.
TEST_F(TunnelIdleTest, AnIdleConnectionSendsItsKeepalivesOnTime) {
  testing::TcpRelay link(static_cast<uint16_t>(env_.port()));
  trust_port(link.port());
  cfg_.port = link.port();
  TunnelOptions options;
  options.session.keepalive_interval = 2s;
  ASSERT_TRUE(start(options).has_value());
  UniqueFd fd = testing::connect_local(cfg_.local_port, 10s);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(send_all(fd.get(), testing::get("/hold")));
  std::string got;
  ASSERT_TRUE(testing::read_until(fd.get(), got, "first\n"));

  // Two stretches of three seconds, each longer than an interval.
  for (int stretch = 0; stretch < 2; ++stretch) {
    SCOPED_TRACE("stretch " + std::to_string(stretch));
    const uint64_t sent = link.bytes_to_server();
    std::this_thread::sleep_for(3s);
    EXPECT_GT(link.bytes_to_server(), sent);
  }
  peer_.release_holds();
  EXPECT_EQ(testing::read_to_end(fd.get()).bytes, "second\n");
}

// Data that libssh2 took off the socket while the relay was doing something
// else (a write, a window adjustment, a keepalive, a key re-exchange) wakes
// no poll: a relay that slept on the socket then would leave an answer
// waiting for its next timer. With no keepalive in sight, that timer is the
// idle limit, half an hour away, so every such stall shows as an answer
// that never comes within the client's 20 s read time-out. How fast the
// answers come is the tunnel benchmark's business, not this test's.
TEST_F(TunnelIdleTest, RoundTripsOfEverySizeEachWayNeverWaitForATimer) {
  TunnelOptions options;
  options.session.keepalive_interval = 3600s;
  ASSERT_TRUE(start(options).has_value());
  UniqueFd fd = testing::connect_local(cfg_.local_port, 20s);
  ASSERT_TRUE(fd);
  ASSERT_TRUE(send_all(fd.get(), "POST /exchange HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  std::string head;
  ASSERT_TRUE(testing::read_until(fd.get(), head, "\r\n\r\n"));
  ASSERT_EQ(head, "HTTP/1.1 200 OK\r\n\r\n");

  // Requests of up to 4 MiB outgrow the server's 2 MiB window, and answers
  // that big take the relay's own through window adjustments.
  uint64_t seed = 0;
  const auto trips = testing::random_round_trips(200, 4 << 20, &seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (size_t i = 0; i < trips.size(); ++i) {
    const uint64_t up = trips[i].up;
    const uint64_t down = trips[i].down;
    SCOPED_TRACE("round trip " + std::to_string(i) + ": " + std::to_string(up) + " bytes up, " +
                 std::to_string(down) + " down");
    std::string request(16, '\0');
    std::memcpy(request.data(), &up, sizeof up);
    std::memcpy(request.data() + sizeof up, &down, sizeof down);
    request += testing::pattern_bytes(0, up);

    ASSERT_TRUE(send_all(fd.get(), request));
    const std::string answer = read_exactly(fd.get(), down);
    ASSERT_EQ(answer.size(), down);
    ASSERT_TRUE(answer == testing::pattern_bytes(up, down));
  }
}

}  // namespace
}  // namespace orvane::launch
