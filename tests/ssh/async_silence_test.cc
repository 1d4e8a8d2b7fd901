// The watchdog's reckoning of a server's silence, looked at the times it asks
// for, over links that the cases describe second by second.
#include "ssh/async_silence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::ssh {
namespace {

using namespace std::chrono_literals;
using Clock = ServerSilence::Clock;

// What the kernel would say of the connection `t` seconds after it began,
// and the keepalive request the owner had then left the server owing.
struct Sample {
  std::chrono::milliseconds data_idle;
  SocketSendState sent;
  std::optional<OpenRequest> request;
};

std::chrono::milliseconds ms(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(seconds * 1000)));
}

// A paste going out at 1 kB/s from t = 1 s while the server sends nothing
// after t = 1 s; our bytes are acknowledged as they go until `dies`. After
// that a dead link brings no acknowledgement at all; a frozen one that its
// host still answers zero-window probes on brings one every 0.3 s, which
// grows no count.
Sample paste_until(double t, double dies, bool probes_answered) {
  const double acked_until = std::min(t, dies);
  double last_ack = acked_until;
  if (probes_answered && t > dies) last_ack = dies + std::floor((t - dies) / 0.3) * 0.3;
  Sample s;
  s.data_idle = ms(std::max(0.0, t - 1));
  s.sent.acked = 1000 + static_cast<uint64_t>(std::max(0.0, acked_until - 1) * 1000);
  s.sent.queued = t >= 1 ? 500'000 : 0;
  s.sent.since_last_ack = ms(t - last_ack);
  return s;
}

// The server says nothing after t = 1 s; the owner sends a keepalive request
// of 100 bytes at each of `at`, each acknowledged by the server's host
// `ack_delay` seconds later and never answered. Before them `ahead` bytes of
// a paste went out at t = 1 s, taken at 1 kB/s.
Sample unanswered_requests(Clock::time_point start, double t, const std::vector<double>& at, double ack_delay,
                           uint64_t ahead = 0) {
  Sample s;
  s.data_idle = ms(std::max(0.0, t - 1));
  const double paste_done = 1 + static_cast<double>(ahead) / 1000;
  uint64_t written = 1000 + (t >= 1 ? ahead : 0);
  uint64_t acked = 1000 + static_cast<uint64_t>(std::clamp(t - 1, 0.0, paste_done - 1) * 1000);
  double last_ack = std::min(t, paste_done);
  for (size_t i = 0; i < at.size() && at[i] <= t; ++i) {
    if (i == 0) s.request = OpenRequest{written, start + ms(at[i])};
    written += 100;
    // Behind the paste, a request is taken in only after it and the
    // requests before it, a tenth of a second each at the paste's rate.
    const double taken_at = std::max(at[i] + ack_delay, ahead > 0 ? paste_done + 0.1 * static_cast<double>(i + 1) : 0.0);
    if (taken_at <= t) {
      acked += 100;
      last_ack = taken_at;
    }
  }
  s.sent = {acked, written - acked, ms(t - last_ack)};
  return s;
}

// The server says nothing after t = 1 s until it answers a keepalive
// request sent at t = 2 s at once (a millisecond later), which the kernel,
// counting in ticks of a few milliseconds, dates 3 ms before the request.
// The owner sends requests of 100 bytes at each of `asks` (the first at
// 2 s) and notes them as it does (note_keepalive_sent). A server that stays
// up then gets a paste of 500 kB from t = 2.1 s, which the link takes at
// 1 kB/s while the server says nothing; later requests wait behind it. One
// that hangs after its answer gets a paste of 1000 bytes at t = 3.5 s, taken
// at 1 kB/s by its host, which takes in each later request 0.2 s after it
// went out.
Sample answered_within_a_tick(Clock::time_point start, double t, const std::vector<double>& asks, bool hangs) {
  const auto data_idle = [](double at) { return ms(at < 2.001 ? std::max(0.0, at - 1) : at - 1.997); };
  // What the kernel says of our bytes at `at`, the requests sent before it
  // included.
  const auto sent = [&](double at) {
    const double paste_from = hangs ? 3.5 : 2.1;
    const uint64_t paste_bytes = hangs ? 1000 : 500'000;
    const uint64_t paste_taken =
        at < paste_from ? 0 : std::min(paste_bytes, static_cast<uint64_t>((at - paste_from) * 1000));
    uint64_t written = 1000 + (at >= paste_from ? paste_bytes : 0);
    uint64_t acked = 1000 + paste_taken;
    double last_ack = at < paste_from ? std::min(at, 1.0) : std::min(at, paste_from + paste_bytes / 1000.0);
    for (size_t i = 0; i < asks.size() && asks[i] < at; ++i) {
      written += 100;
      // The first request is taken in at once, like the bytes before it;
      // later ones behind a live server's paste are not taken in for now.
      const double taken_at = i == 0 ? asks[i] : hangs ? asks[i] + 0.2 : 1e9;
      if (taken_at <= at) {
        acked += 100;
        last_ack = std::max(last_ack, taken_at);
      }
    }
    return SocketSendState{acked, written - acked, ms(at - last_ack)};
  };
  Sample s{data_idle(t), sent(t)};
  for (const double at : asks) {
    if (at > t) break;
    note_keepalive_sent(s.request, sent(at), start + ms(at), data_idle(at));
  }
  return s;
}

struct Outcome {
  std::optional<double> gone_at;  // seconds after the start
  std::chrono::milliseconds silence{0};
};

// Looks when the reckoning asks to, from the start on, for at most
// `horizon` seconds.
Outcome run(const std::function<Sample(Clock::time_point, double)>& link, std::chrono::milliseconds limit,
            std::chrono::milliseconds look_interval, double horizon) {
  const auto start = Clock::now();
  ServerSilence silence(limit, look_interval, start);
  double t = 0;
  while (t <= horizon) {
    const Sample s = link(start, t);
    const auto verdict = silence.look(start + ms(t), s.data_idle, s.sent, s.request);
    if (verdict.gone) return {t, verdict.silence};
    EXPECT_GT(verdict.next_look, 0ms);
    t += std::chrono::duration<double>(verdict.next_look).count();
  }
  return {};
}

TEST(ServerSilence, EndsASilentServerWithinTheBoundAndOneLookAndNoSooner) {
  struct Case {
    const char* name;
    std::function<Sample(Clock::time_point, double)> link;
    std::optional<double> silent_from;  // when the server was last heard; none: never gone
  };
  const Case cases[] = {
      {"nothing waits, the server says nothing after 1 s",
       [](Clock::time_point, double t) {
         return Sample{ms(std::max(0.0, t - 1)), {1000, 0, ms(std::max(0.0, t - 1))}};
       },
       1.0},
      {"keepalive requests that a frozen link's host takes in, nothing else waiting",
       [](Clock::time_point, double t) {
         // Each request is acknowledged at once and never waits.
         return Sample{ms(std::max(0.0, t - 1)),
                       {1000 + static_cast<uint64_t>(t) * 100, 0, ms(t - std::floor(t))}};
       },
       1.0},
      {"a paste trickles out for a minute while the server says nothing",
       [](Clock::time_point, double t) { return paste_until(t, 1e9, false); }, std::nullopt},
      {"the link dies during a paste, right after a look",
       [](Clock::time_point, double t) { return paste_until(t, 8.05, false); }, 8.05},
      {"the link dies during a paste, half a second after a look",
       [](Clock::time_point, double t) { return paste_until(t, 8.5, false); }, 8.5},
      {"the link freezes during a paste, its host answering probes",
       [](Clock::time_point, double t) { return paste_until(t, 8.05, true); }, 8.05},
      // Long before the silence could reach the bound, and so before a
      // watchdog that looks only then has seen any byte wait.
      {"the link freezes a second into a paste, its host answering probes",
       [](Clock::time_point, double t) { return paste_until(t, 2.0, true); }, 2.0},
      // Each request still waits at the look that follows it, and is
      // acknowledged by the next: its host took it in, the server did not.
      {"a hung server's host acknowledges each keepalive request late, queued at a look",
       [](Clock::time_point start, double t) { return unanswered_requests(start, t, {1.99, 2.99, 3.99}, 0.04); },
       1.0},
      {"a hung server's host acknowledges each keepalive request 200 ms late, queued at a look",
       [](Clock::time_point start, double t) { return unanswered_requests(start, t, {1.9, 2.9, 3.9}, 0.2); }, 1.0},
      {"a hung server's host acknowledges each keepalive request at once",
       [](Clock::time_point start, double t) { return unanswered_requests(start, t, {2.0, 3.0, 4.0}, 0.0); }, 1.0},
      // The paste's bytes ahead of the first request are the link's doing;
      // once that request is taken in, the server owes its answer.
      {"a request behind a paste of 6 kB, taken in after it and never answered",
       [](Clock::time_point start, double t) { return unanswered_requests(start, t, {2.0, 3.0, 4.0}, 0.04, 6000); },
       7.0},
      // The answer ends the silence the request belonged to, so the paste's
      // bytes count, and the next request, once it goes out, is the one the
      // server owes.
      {"an answer the kernel dates a tick before its request, then a paste the server says nothing to",
       [](Clock::time_point start, double t) { return answered_within_a_tick(start, t, {2.0, 12.0}, false); },
       std::nullopt},
      // The answer makes the next request the one the server owes: its
      // host's acknowledgements of it, and of the paste behind it, prove
      // nothing. Silent from when the kernel dates the answer.
      {"an answer the kernel dates a tick before its request, then the server hangs",
       [](Clock::time_point start, double t) {
         return answered_within_a_tick(start, t, {2.0, 2.997, 3.997, 4.997}, true);
       },
       1.997},
  };
  constexpr auto kLimit = 4s;
  constexpr auto kInterval = 1s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run(c.link, kLimit, kInterval, 60);
    if (!c.silent_from) {
      EXPECT_FALSE(out.gone_at.has_value()) << "gone at " << *out.gone_at << " s";
      continue;
    }
    ASSERT_TRUE(out.gone_at.has_value());
    // No sooner than the bound, no later than the bound and one look; the
    // watchdog's own wake-up slack aside, which the caller adds.
    EXPECT_GE(*out.gone_at, *c.silent_from + 4 - 0.001);
    EXPECT_LE(*out.gone_at, *c.silent_from + 4 + 1 + 0.001);
    // The silence stated is the one the server kept, as near as the looks
    // tell it.
    const double stated = std::chrono::duration<double>(out.silence).count();
    EXPECT_GE(stated, 4.0);
    EXPECT_LE(stated, *out.gone_at - *c.silent_from + 0.001);
  }
}

// The owner looks at the times the cases give; at each look it sends a
// request when one is due. The kernel dates data in ticks of 4 ms, so a
// silence it reports may be up to a tick longer than it was.
TEST(KeepaliveSchedule, ARequestGoesOutAtEachIntervalOfSilenceUpToTheMost) {
  struct Look {
    double at;         // seconds after the start
    double idle;       // the silence the kernel reports then
    bool due;          // a request is due
    double next_wait;  // then (after sending it) the wait the schedule gives; < 0: none
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"a silent server: at 2, 4 and 6 s, then none until it speaks",
       {{0.5, 0.5, false, 1.5}, {2.0, 2.0, true, 2.0}, {4.0, 4.0, true, 2.0}, {6.0, 6.0, true, -1},
        {9.0, 9.0, false, -1}, {9.5, 0.0, false, 2.0}, {11.5, 2.0, true, 2.0}}},
      // Its answer came at once, and the owner's next look is when the next
      // request should be due; the kernel dates the answer a tick early.
      {"the answer read within the call that sent the request",
       {{2.0, 2.0, true, 2.0}, {4.0, 2.001, true, 1.999}}},
      {"an owner that wakes late covers the intervals it missed",
       {{5.0, 5.0, true, 1.0}, {6.0, 6.0, true, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepaliveSchedule schedule(2s, 3);
    const auto start = KeepaliveSchedule::Clock::now();
    for (const auto& look : c.looks) {
      SCOPED_TRACE("at " + std::to_string(look.at) + " s");
      const auto now = start + ms(look.at);
      EXPECT_EQ(schedule.due(now, ms(look.idle)), look.due);
      if (look.due) schedule.sent(now, ms(look.idle));
      const auto wait = schedule.wait(now, ms(look.idle));
      if (look.next_wait < 0) {
        EXPECT_FALSE(wait.has_value());
      } else {
        ASSERT_TRUE(wait.has_value());
        EXPECT_EQ(*wait, ms(look.next_wait));
      }
    }
  }
}

}  // namespace
}  // namespace orvane::ssh
