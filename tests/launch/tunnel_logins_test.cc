// The SSH logins of a tunnel's connections, each its own session: how many
// run at once, a server that drops logins past its MaxStartups, and a stop
// while logins wait their turn.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "launch/tunnel.h"
#include "launch/tunnel_logins.h"
#include "launch/tunnel_peer.h"
#include "launch/tunnel_rig.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "remote_fs/sshd_variant.h"
#include "ssh/tcp_relay.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::body_of;
using testing::Ending;
using testing::get;
using testing::round_trip;
using tunnel_rig::eventually;
using tunnel_rig::TunnelTest;

using Answers = std::vector<std::future<testing::Received>>;

Answers ask_at_once(uint16_t port, size_t n) {
  Answers answers;
  for (size_t i = 0; i < n; ++i) {
    answers.push_back(std::async(std::launch::async, [port] { return round_trip(port, get("/which")); }));
  }
  return answers;
}

// sshd drops every connection past the first few still logging in, before
// its greeting, as its default MaxStartups does at random past ten (counting
// every client's). Each is logged in again after a pause, until it is in.
TEST_F(TunnelTest, MoreConnectionsAtOnceThanTheServerTakesLoginsAreAllAnswered) {
  testing::SshdVariant sshd(env_, {"MaxStartups 3:100:3"});
  const RemoteConfig via = through(sshd.port());
  ASSERT_TRUE(start(*state_, via).has_value());
  struct Case {
    const char* name;
    size_t at_once;
  };
  const Case cases[] = {
      {"more than the server takes", 4},
      {"more than the tunnel logs in at once", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answers = ask_at_once(via.local_port, c.at_once);
    for (auto& a : answers) {
      const auto r = a.get();
      EXPECT_EQ(r.ending, Ending::Eof);
      EXPECT_EQ(body_of(r.bytes), "A");
    }
  }
  if (HasFailure()) std::cout << "sshd log:\n" << sshd.log() << "\n";
}

// A link that carries nothing holds every login at its start: only the
// tunnel's share of them reaches the server, the others wait their turn.
// Once the link carries again, every connection is answered; a program
// shutdown ends the logins under way and those waiting for a turn at once.
TEST_F(TunnelTest, OnlyAFewLoginsRunAtOnceAndAShutdownEndsTheWaitingOnes) {
  HeadlessHost host;
  auto program = std::make_unique<Program>(host);
  testing::TcpRelay link(static_cast<uint16_t>(env_.port()));
  const RemoteConfig via = through(link.port());
  ASSERT_TRUE(start(program->state(), via).has_value());
  constexpr size_t kAtOnce = 20;

  // A look long enough for a login that had no turn to reach the link.
  const auto settled_at = [&](size_t n) {
    if (!eventually([&] { return link.connections() >= n; }, 30s)) return false;
    std::this_thread::sleep_for(500ms);
    return link.connections() == n;
  };

  link.freeze();
  auto answers = ask_at_once(via.local_port, kAtOnce);
  EXPECT_TRUE(settled_at(kMostTunnelLoginsAtOnce)) << link.connections() << " logins reached the link";
  link.thaw();
  for (auto& a : answers) {
    const auto r = a.get();
    EXPECT_EQ(r.ending, Ending::Eof);
    EXPECT_EQ(body_of(r.bytes), "A");
  }
  const size_t before = link.connections();
  EXPECT_EQ(before, kAtOnce);

  link.freeze();
  answers = ask_at_once(via.local_port, kAtOnce);
  EXPECT_TRUE(settled_at(before + kMostTunnelLoginsAtOnce)) << link.connections() - before << " logins reached the link";
  const auto begun = Clock::now();
  EXPECT_TRUE(program->shutdown()) << "a thread was still running at the end of the shutdown's bound";
  EXPECT_LT(Clock::now() - begun, Program::kShutdownBound);
  for (auto& a : answers) {
    const auto r = a.get();
    EXPECT_NE(r.ending, Ending::Timeout);
    EXPECT_EQ(r.bytes, "");
  }
  program.reset();
}

}  // namespace
}  // namespace orvane::launch
