// SendTurn on a real session against the private test sshd, behind a link
// that stops taking bytes, so that an upload fills the socket and leaves
// libssh2's packet slot taken as it does on a slow link.
#include "ssh/send_turn.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "ssh/blocking_session.h"
#include "ssh_test_util.h"
#include "support/temp_home.h"
#include "tcp_relay.h"

namespace orvane::ssh {
namespace {

using Turn = SendTurn::Call;

// Waits until the session's socket takes bytes again, at most 10 s.
bool wait_for_room(const BlockingSshSession& session) {
  pollfd p{session.socket_fd(), POLLOUT, 0};
  return ::poll(&p, 1, 10000) == 1 && session.has_room();
}

// An upload whose next packet is ready the moment the last has left, and a
// read that has to adjust the window first (a download on the same
// channel). While the upload has the transport, the read takes only what
// needs no adjustment; once the transport is free, the read goes before the
// upload's next packet, and the upload after it. Were the upload always
// first, the download's adjustment would never leave while the upload lasts.
TEST(SendTurnTest, AReadHeldBackByAnUploadGoesFirstOnceTheTransportIsFree) {
  ORVANE_REQUIRE_SSHD(env);
  testing::TempHome home;
  // A link that holds little, so that the socket is full long before the
  // server's window for the upload is used up.
  testing::TcpRelay link(static_cast<uint16_t>(env.port()), {.bytes_per_second = 200000, .segment_bytes = 1400});
  auto cfg = testing::sshd_config(env, std::nullopt, env.get("SSH_KEY_ED25519"));
  cfg.port = link.port();
  auto session = open_ssh_session(cfg);
  ASSERT_TRUE(session.has_value()) << display_desktop_error(session.error());
  NonBlockingScope non_blocking(*session);
  auto channel = open_session_channel(*session);
  ASSERT_TRUE(channel.has_value()) << display_desktop_error(channel.error());
  LIBSSH2_CHANNEL* ch = channel->raw();
  const std::string command = "cat >/dev/null";
  ASSERT_TRUE(finish_channel_request(*session, [&] {
                return libssh2_channel_process_startup(ch, "exec", 4, command.data(),
                                                       static_cast<unsigned>(command.size()));
              }).has_value());

  // More than a read may take before it must adjust the window.
  constexpr size_t kWhole = LIBSSH2_CHANNEL_WINDOW_DEFAULT;
  std::string buf(kWhole, '\0');
  const std::string data(64 << 10, 'u');
  const auto write = [&] {
    const ssize_t n = libssh2_channel_write_ex(ch, 0, data.data(), data.size());
    EXPECT_TRUE(n > 0 || n == LIBSSH2_ERROR_EAGAIN) << n;
    return n;
  };
  SendTurn turn(*session);

  // The upload takes the transport until the stalled link holds it up: the
  // socket takes one of its packets only in part. A write stops short of
  // that where the socket still takes bytes but no longer reports room, and
  // a late acknowledgement of what the relay's host took in could then give
  // room back before the read looks, so the upload writes on without room
  // until its packet waits. Only the channel's own packet is left waiting
  // that way, never one built on the stack.
  link.stall_upstream();
  turn.begin_pass();
  for (size_t sent = 0; !session->send_pending();) {
    const ssize_t n = write();
    turn.made(Turn::kWrite);
    ASSERT_TRUE(n > 0 || session->send_pending()) << "the upload stopped with nothing waiting";
    sent += static_cast<size_t>(std::max<ssize_t>(n, 0));
    ASSERT_LT(sent, kWhole) << "the stalled link took the whole window";
  }
  const auto quiet = turn.may_read(ch, kWhole);
  ASSERT_TRUE(quiet.has_value());
  EXPECT_LT(*quiet, kWhole);
  EXPECT_EQ(libssh2_channel_read_ex(ch, 0, buf.data(), *quiet), LIBSSH2_ERROR_EAGAIN);
  turn.made(Turn::kRead);

  // The link takes bytes again: the upload's packet leaves, and the socket
  // has room.
  link.resume_upstream();
  while (session->send_pending() || !session->has_room()) {
    ASSERT_TRUE(wait_for_room(*session)) << "the link took nothing more";
    if (!session->send_pending()) continue;
    ASSERT_TRUE(turn.may(Turn::kWrite));
    write();
    turn.made(Turn::kWrite);
  }

  turn.begin_pass();
  EXPECT_FALSE(turn.may(Turn::kWrite)) << "the upload went on before the read it had held back";
  const auto whole = turn.may_read(ch, kWhole);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, kWhole);
  EXPECT_EQ(libssh2_channel_read_ex(ch, 0, buf.data(), *whole), LIBSSH2_ERROR_EAGAIN);
  turn.made(Turn::kRead);

  ASSERT_TRUE(wait_for_room(*session));
  turn.begin_pass();
  EXPECT_TRUE(turn.may(Turn::kWrite)) << "the upload did not get its turn after the read";
}

}  // namespace
}  // namespace orvane::ssh
