/*
 * Checks a TCP connect that a stop token can end, against a port that listens, one that refuses
 * and one that never answers. The result holds either a descriptor or an error whose kind tells a
 * failed connect from a stop.
 */
#include "util/tcp_connect.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "support/open_port.h"
#include "support/unanswered_port.h"
#include "support/free_port.h"
#include "support/wait_until.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(TcpConnect, ConnectsToAListenerAndReportsARefusal) {
  testing::OpenPort open;
  // An empty token can never ask for a stop.
  auto fd = tcp_connect_stoppable("127.0.0.1", open.port(), {});
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(*fd);

  const uint16_t closed = testing::free_local_port();
  auto refused = tcp_connect_stoppable("127.0.0.1", closed, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, TcpConnectError::Kind::kConnect);
  EXPECT_EQ(refused.error().error, ECONNREFUSED);
}

// A host that drops connection attempts holds a connect for the system's
// retries, minutes; a stop ends it at once, requested before or during it.
TEST(TcpConnect, AStopEndsAnAttemptThatNoHostAnswers) {
  testing::UnansweredPort silent;
  std::stop_source before;
  before.request_stop();
  auto stopped = tcp_connect_stoppable("127.0.0.1", silent.port(), before.get_token());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind, TcpConnectError::Kind::kStopped);

  std::stop_source during;
  // The future is declared after the objects its task refers to, and its destructor waits for the
  // task, so they outlive it.
  auto attempt = std::async(std::launch::async, [&] {
    return tcp_connect_stoppable("127.0.0.1", silent.port(), during.get_token());
  });
  // Without this wait the stop could come before the connect began, repeating the case above.
  ASSERT_TRUE(testing::wait_until([&] { return silent.attempts_waiting() > 0; })) << "no attempt began";
  const auto asked = std::chrono::steady_clock::now();
  during.request_stop();
  // Bounds the wait, so that get() below cannot hang.
  ASSERT_EQ(attempt.wait_for(30s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  auto result = attempt.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, TcpConnectError::Kind::kStopped);
}

}  // namespace
}  // namespace orvane
