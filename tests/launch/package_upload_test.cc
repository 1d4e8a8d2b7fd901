// SCP upload of packages to the test sshd: large files arrive byte for byte
// with their percentage lines, hostile names stay names, failures are
// reported, and slow or stalled links and remote sides end the way the
// session's bounds say.
#include "launch/package_upload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>

#include "remote_fs/sshd_variant.h"
#include "remote_rig.h"
#include "ssh/tcp_relay.h"
#include "util/sha256.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;
using testing::progress_lines;
constexpr uint64_t kMiB = 1024 * 1024;

// CPU time the calling thread has used so far.
std::chrono::microseconds thread_cpu_time() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  const auto of = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return of(u.ru_utime) + of(u.ru_stime);
}

class PackageUploadTest : public testing::RemoteRigTest {
 protected:
  void SetUp() override {
    RemoteRigTest::SetUp();
    local_dir_ = home_.path() / "packages";
    std::filesystem::create_directories(local_dir_);
  }

  // A file of `size` pseudo-random bytes, written a block at a time.
  std::filesystem::path make_package(const std::string& name, uint64_t size) {
    const auto path = local_dir_ / name;
    std::ofstream out(path, std::ios::binary);
    uint64_t state = 0x9e3779b97f4a7c15ull ^ size;
    std::vector<char> block(kMiB);
    for (uint64_t written = 0; written < size;) {
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        std::memcpy(block.data() + i, &state, 8);
      }
      const size_t n = static_cast<size_t>(std::min<uint64_t>(block.size(), size - written));
      out.write(block.data(), static_cast<std::streamsize>(n));
      written += n;
    }
    return path;
  }

  // Short keepalive and I/O bounds.
  static ssh::SessionTimings timings_of(std::chrono::milliseconds io_timeout) {
    ssh::SessionTimings timings;
    timings.keepalive_interval = 1s;
    timings.io_timeout = io_timeout;
    timings.teardown_timeout = 1s;
    return timings;
  }

  // Keepalives every `interval`, one left unanswered ends the session; the
  // I/O time-out keeps its 30 s, so only the keepalives end a wait.
  static ssh::SessionTimings keepalive_timings(std::chrono::seconds interval) {
    ssh::SessionTimings timings;
    timings.keepalive_interval = interval;
    timings.max_unanswered_keepalives = 1;
    timings.teardown_timeout = 1s;
    return timings;
  }

  // A session to `port`, a relay's or a sshd's of the test's own; empty,
  // with the failure recorded, when it does not open.
  std::optional<ssh::BlockingSshSession> open_on(uint16_t port, const ssh::SessionTimings& timings = {},
                                                 std::stop_token stop = {}) {
    RemoteConfig via = cfg_;
    via.port = port;
    // What these tests look at comes after the login. A busy machine's sshd
    // has been slower to greet than their short I/O time-outs: a handshake
    // that timed out is tried again, twice at most.
    auto opened = ssh::open_ssh_session(via, timings, stop);
    for (int again = 0; again < 2 && !opened && display_desktop_error(opened.error()).find(ssh::texts::kWaitHandshake) !=
                                                    std::string::npos;
         ++again) {
      opened = ssh::open_ssh_session(via, timings, stop);
    }
    EXPECT_TRUE(opened.has_value()) << display_desktop_error(opened.error());
    if (!opened) return std::nullopt;
    return std::move(*opened);
  }

  std::string remote_sha256(const std::string& remote_path) {
    const std::string out = run("sha256sum < " + ssh::shell_quote(remote_path));
    return out.substr(0, 64);
  }

  std::filesystem::path local_dir_;
};

TEST_F(PackageUploadTest, SixtyMiBArriveByteIdenticalWithPercentLines) {
  const auto local = make_package("orvane-dev-server-9.9.9.tar.gz", 60 * kMiB);
  const std::string remote = dir_ + "/uploads-pkg.tar.gz";
  auto r = upload_package(*session_, local, remote, host_);
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(remote_sha256(remote), sha256_file(local).value());
  EXPECT_EQ(run("stat -c %a " + ssh::shell_quote(remote)), "644\n");
  EXPECT_EQ(progress_lines(host_), (std::vector<std::string>{"上传远端安装包 1%...", "上传远端安装包 43%...",
                                                             "上传远端安装包 85%..."}));
  // The session goes on serving the deployment.
  EXPECT_EQ(run("printf ok"), "ok");
}

TEST_F(PackageUploadTest, SmallAndEmptyPackages) {
  struct Case {
    uint64_t size;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {0, {}},
      {1, {"上传远端安装包 100%..."}},
      {kMiB + 1, {"上传远端安装包 99%..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    HeadlessHost host;
    const auto local = make_package("p" + std::to_string(c.size), c.size);
    const std::string remote = dir_ + "/p" + std::to_string(c.size);
    auto r = upload_package(*session_, local, remote, host);
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    EXPECT_EQ(run("stat -c %s " + ssh::shell_quote(remote)), std::to_string(c.size) + "\n");
    EXPECT_EQ(remote_sha256(remote), sha256_file(local).value());
    EXPECT_EQ(progress_lines(host), c.lines);
  }
}

TEST_F(PackageUploadTest, HostileRemoteNamesStayNames) {
  const auto local = make_package("pkg", 4096);
  for (const std::string name :
       {"with space.tar.gz", "quote'd\".tar.gz", "$(touch pwned).tar.gz", "semi;touch pwned;.tar.gz", "ü-名前.tar.gz",
        "-dash-first.tar.gz", "back`touch pwned`tick"}) {
    SCOPED_TRACE(name);
    const std::string remote = dir_ + "/" + name;
    auto r = upload_package(*session_, local, remote, host_);
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    EXPECT_EQ(remote_sha256(remote), sha256_file(local).value());
  }
  EXPECT_EQ(run("ls -A " + ssh::shell_quote(dir_) + " | grep -cx pwned || true"), "0\n");
  EXPECT_EQ(run("cd && ls -A | grep -c '^pwned$' || true"), "0\n");
}

TEST_F(PackageUploadTest, FailuresNameTheirSide) {
  const auto local = make_package("pkg", 1000);
  {
    auto r = upload_package(*session_, local_dir_ / "missing.tar.gz", dir_ + "/x", host_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DesktopErrorKind::Io);
  }
  {
    // The remote scp's own message says why.
    auto r = upload_package(*session_, local, dir_ + "/no/such/dir/x.tar.gz", host_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DesktopErrorKind::BlockingSsh) << display_desktop_error(r.error());
    EXPECT_THAT(display_desktop_error(r.error()),
                ::testing::AllOf(::testing::StartsWith(std::string("[Session(-28)] ") + texts::kScpRefused),
                                 ::testing::HasSubstr("No such file or directory")));
  }
  {
    run("mkdir " + quoted("locked") + " && chmod 500 " + quoted("locked"));
    auto r = upload_package(*session_, local, dir_ + "/locked/x.tar.gz", host_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DesktopErrorKind::BlockingSsh) << display_desktop_error(r.error());
  }
  EXPECT_TRUE(progress_lines(host_).empty());
  // A refused upload leaves the session usable.
  EXPECT_EQ(run("printf ok"), "ok");
}

TEST_F(PackageUploadTest, ASlowLinkStillDeliversEveryByte) {
  testing::TcpRelay relay(static_cast<uint16_t>(env_.port()), testing::RelayThrottle{4 * kMiB, 16 * 1024});
  auto slow = open_on(relay.port());
  ASSERT_TRUE(slow.has_value());
  const auto local = make_package("slow.tar.gz", 6 * kMiB);
  auto r = upload_package(*slow, local, dir_ + "/slow.tar.gz", host_);
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(remote_sha256(dir_ + "/slow.tar.gz"), sha256_file(local).value());
}

// The link stops taking anything with our bytes still in the socket: the
// keepalive rule ends the upload (the I/O time-out does not run while the
// server cannot have had them).
TEST_F(PackageUploadTest, AStalledLinkEndsWithinTheSessionBounds) {
  testing::TcpRelay relay(static_cast<uint16_t>(env_.port()));
  ssh::SessionTimings timings = keepalive_timings(2s);
  timings.io_timeout = 2s;
  auto stalled = open_on(relay.port(), timings);
  ASSERT_TRUE(stalled.has_value());
  // The link stops answering once the first piece is out.
  HeadlessHost host;
  host.on_event = [&](const HeadlessHost::Event&) { relay.freeze(); };
  const auto local = make_package("stalled.tar.gz", 60 * kMiB);
  const auto start = std::chrono::steady_clock::now();
  auto r = upload_package(*stalled, local, dir_ + "/stalled.tar.gz", host);
  stalled.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(progress_lines(host).size(), 0u);
  EXPECT_LT(took, 20s) << "the upload must give up within the keepalive bounds, not wait for the link";
}

// A link that takes 5 kB/s, with a keepalive every 2 s and the server taken
// for gone once one goes unanswered (4 s of silence). The remote scp says
// nothing while the data goes out, and sshd adjusts no window before 96 KiB
// of it: only the link taking bytes off the socket's queue shows the server
// alive, while a keepalive request would wait seconds behind the data. The
// upload outlasts three silence bounds, then the link speeds up and the file
// arrives whole; a small file that the socket took whole at once, with room
// to spare, drains at the link's rate to its end and arrives whole too. Their
// twin, the link frozen once the data is under way, ends within the bound.
TEST_F(PackageUploadTest, ALinkThatDrainsSlowlyIsNoSilentServerButAFrozenOneIs) {
  constexpr auto kInterval = 2s;
  constexpr auto kSilenceBound = 2 * kInterval;
  struct Case {
    const char* name;
    size_t file_bytes;
    // Once this much of the upload has passed the link, it freezes, or it
    // speeds up.
    uint64_t after_bytes;
    bool freeze;
  };
  const Case cases[] = {
      // More than the socket holds: it stays full while the link is slow.
      // 13 s at the link's rate: over three silence bounds.
      {"draining slowly", 512 * 1024, 65000, false},
      // 14 s at the link's rate, all of it in the socket with room to spare.
      {"draining slowly to the end", 70 * 1024, UINT64_MAX / 2, false},
      {"frozen during the data", 512 * 1024, 8000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto local = make_package("trickle.tar.gz", c.file_bytes);
    testing::TcpRelay link(static_cast<uint16_t>(env_.port()), {.bytes_per_second = 5000, .segment_bytes = 1400});
    auto session = open_on(link.port(), keepalive_timings(kInterval));
    ASSERT_TRUE(session.has_value());

    std::atomic<std::chrono::steady_clock::time_point> changed_at{};
    std::jthread watcher([&, at = link.bytes_to_server() + c.after_bytes](std::stop_token stop) {
      while (!stop.stop_requested() && link.bytes_to_server() < at) std::this_thread::sleep_for(10ms);
      if (stop.stop_requested()) return;
      changed_at = std::chrono::steady_clock::now();
      if (c.freeze) {
        link.freeze();
      } else {
        link.set_upstream_rate(0);
      }
    });
    const std::string remote = dir_ + "/trickle.tar.gz";
    const auto start = std::chrono::steady_clock::now();
    auto r = upload_package(*session, local, remote, host_);
    const auto ended = std::chrono::steady_clock::now();
    session.reset();
    watcher.request_stop();
    watcher.join();
    if (!c.freeze) {
      ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error()) << " after " << (ended - start) / 1ms << " ms";
      EXPECT_GE((changed_at.load() == std::chrono::steady_clock::time_point{} ? ended : changed_at.load()) - start,
                3 * kSilenceBound);
      EXPECT_EQ(remote_sha256(remote), sha256_file(local).value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(changed_at.load(), std::chrono::steady_clock::time_point{}) << "the upload failed before the link froze";
    EXPECT_THAT(display_desktop_error(r.error()),
                ::testing::AllOf(::testing::StartsWith(ssh::texts::kServerStoppedAnswering),
                                 ::testing::HasSubstr(": 1 keepalive requests unanswered")));
    // At the latest one wait for the socket (at most 1 s) after the bound;
    // the rest is slack for a loaded machine.
    EXPECT_LT(ended - changed_at.load(), kSilenceBound + 1s + 1500ms);
  }
}

// A server that hangs while its host goes on taking bytes in (a stopped
// sshd, a wedged one, a middlebox): the host takes the rest of the upload at
// the link's rate, which says nothing of the server. The socket keeps little
// of the upload unsent, so the keepalive request that falls due enters the
// stream soon, also when it fell due while the socket was full, and the
// upload fails within the keepalive bounds of the hang, with
// acknowledgements at once or late, not once the host has stopped taking
// bytes or the data is out.
TEST_F(PackageUploadTest, AServerThatHangsWhileItsHostTakesBytesInIsFoundWithinTheKeepaliveBounds) {
  constexpr auto kInterval = 2s;
  constexpr auto kSilenceBound = 2 * kInterval;
  for (const bool late_acks : {false, true}) {
    SCOPED_TRACE(late_acks ? "acknowledged late" : "acknowledged at once");
    testing::TcpRelay link(static_cast<uint16_t>(env_.port()), {.bytes_per_second = 20000, .segment_bytes = 1400});
    if (late_acks) link.acknowledge_late();
    auto session = open_on(link.port(), keepalive_timings(kInterval));
    ASSERT_TRUE(session.has_value());

    std::atomic<std::chrono::steady_clock::time_point> hung_at{};
    std::jthread watcher([&, at = link.bytes_to_server() + 65000](std::stop_token stop) {
      while (!stop.stop_requested() && link.bytes_to_server() < at) std::this_thread::sleep_for(10ms);
      if (stop.stop_requested()) return;
      hung_at = std::chrono::steady_clock::now();
      link.hang(64 << 20);
    });
    const auto local = make_package("hung.tar.gz", kMiB);
    auto r = upload_package(*session, local, dir_ + "/hung.tar.gz", host_);
    const auto ended = std::chrono::steady_clock::now();
    session.reset();
    watcher.request_stop();
    watcher.join();
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(hung_at.load(), std::chrono::steady_clock::time_point{}) << "the upload failed before the server hung";
    // A request falls due within an interval of the hang, and the bytes
    // ahead of it may show the host at work until just before the next;
    // that one goes unanswered for an interval. At the latest one wait for
    // the socket (at most 1 s) after that; the rest is slack for a loaded
    // machine.
    EXPECT_THAT(display_desktop_error(r.error()),
                ::testing::StartsWith(std::string(ssh::texts::kServerStoppedAnswering) + texts::kWaitScpData +
                                      ": 1 keepalive requests unanswered"));
    EXPECT_LT(ended - hung_at.load(), kSilenceBound + kInterval + 1s + 2500ms) << display_desktop_error(r.error());
  }
}

// Healthy slow uplinks on which OpenSSH's own scp, with the same keepalive
// settings, delivers the file, scaled down (keepalives every 2 s, three
// unanswered end the session: 8 s of silence; an I/O time-out of 2 s):
//  - a hop with a small buffer in front of the link takes nothing while it
//    drains, 4 s each time, twice the I/O time-out: our bytes wait in the
//    socket meanwhile, and the keepalive rule decides, not the I/O time-out;
//  - a relay that takes everything at once carries it on at 20 kB/s: sshd's
//    window adjustments, about 96 KiB apart, come over twice the I/O
//    time-out apart, and a keepalive request waits behind all of it; until
//    the server has answered one sent after our data, the bytes may still be
//    on their way;
//  - the hop's drain lasts longer than the silence bound, and sshd's window
//    adjustments arrive while our socket is full: they are read and count,
//    though nothing of ours moves.
// Each file arrives whole. The twin: the link behind the hop freezes, and
// the upload ends within the silence bound and one interval of the freeze.
TEST_F(PackageUploadTest, AHealthySlowUplinkBehindABufferingHopDeliversWhereAFrozenOneEnds) {
  constexpr auto kInterval = 2s;
  constexpr int kMaxUnanswered = 3;
  constexpr auto kSilenceBound = (kMaxUnanswered + 1) * kInterval;
  struct Case {
    const char* name;
    testing::RelayThrottle link;
    size_t file_bytes;
    bool freeze;
  };
  const Case cases[] = {
      {"a hop that buffers 20 kB in front of 5 kB/s",
       {.bytes_per_second = 5000, .segment_bytes = 1400, .ack_ahead = true, .hop_buffer_bytes = 20000},
       56 * 1024, false},
      {"a relay that takes everything in front of 20 kB/s",
       {.bytes_per_second = 20000, .segment_bytes = 1400, .ack_ahead = true}, 320 * 1024, false},
      {"a hop that drains for 10 s, the server's window adjustments arriving",
       {.bytes_per_second = 24000, .segment_bytes = 1400, .ack_ahead = true, .hop_buffer_bytes = 240000},
       512 * 1024, false},
      {"a hop that buffers 20 kB in front of 5 kB/s, the link frozen",
       {.bytes_per_second = 5000, .segment_bytes = 1400, .ack_ahead = true, .hop_buffer_bytes = 20000},
       96 * 1024, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpRelay link(static_cast<uint16_t>(env_.port()), c.link);
    ssh::SessionTimings timings;
    timings.keepalive_interval = kInterval;
    timings.max_unanswered_keepalives = kMaxUnanswered;
    timings.io_timeout = 2s;
    timings.teardown_timeout = 1s;
    auto session = open_on(link.port(), timings);
    ASSERT_TRUE(session.has_value());

    // The twin's link freezes once the hop has been full and taken bytes
    // again at least once.
    std::atomic<std::chrono::steady_clock::time_point> frozen_at{};
    std::jthread freezer([&, at = link.bytes_to_server() + 32 * 1024](std::stop_token stop) {
      if (!c.freeze) return;
      while (!stop.stop_requested() && link.bytes_to_server() < at) std::this_thread::sleep_for(10ms);
      if (stop.stop_requested()) return;
      frozen_at = std::chrono::steady_clock::now();
      link.freeze();
    });
    const auto local = make_package("hop.tar.gz", c.file_bytes);
    const std::string remote = dir_ + "/hop.tar.gz";
    const auto start = std::chrono::steady_clock::now();
    auto r = upload_package(*session, local, remote, host_);
    const auto ended = std::chrono::steady_clock::now();
    session.reset();
    freezer.request_stop();
    freezer.join();
    if (!c.freeze) {
      ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error()) << " after " << (ended - start) / 1ms << " ms";
      EXPECT_EQ(remote_sha256(remote), sha256_file(local).value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(frozen_at.load(), std::chrono::steady_clock::time_point{}) << display_desktop_error(r.error());
    EXPECT_THAT(display_desktop_error(r.error()),
                ::testing::StartsWith(std::string(ssh::texts::kServerStoppedAnswering) + texts::kWaitScpData +
                                      ": 3 keepalive requests unanswered"));
    // The hop took bytes last just before the freeze: the silence bound
    // and one interval after it, one wait for the socket (at most 1 s), and
    // slack for a loaded machine.
    EXPECT_LT(ended - frozen_at.load(), kSilenceBound + kInterval + 1s + 2s) << display_desktop_error(r.error());
  }
}

// Behind a slow uplink the socket still holds seconds of the link once the
// last of the data has been handed to it (what it keeps unsent, about 16
// KiB, and what is on its way), and the remote scp can answer only after
// all of it has crossed. The wait for that answer, like the waits of the
// data, counts the I/O time-out from the moment the server's host took the
// last of those bytes, not from the moment the wait began: here the drain
// after the data outlasts the I/O time-out (by about 3 s at 2 kB/s and 2 s
// at 2.5 kB/s), and the file arrives whole. Their twins: the link freezes during that
// drain, its host acknowledging at once or late what still fits its buffer
// (a server that hangs behind a host that takes bytes in), and the upload
// ends within the bounds of the freeze.
TEST_F(PackageUploadTest, AnAnswerBehindADrainLongerThanTheIoTimeOutIsWaitedFor) {
  constexpr auto kIoTimeout = 3s;
  constexpr auto kInterval = 2s;
  constexpr auto kSilenceBound = 2 * kInterval;
  struct Case {
    const char* name;
    size_t bytes_per_second;
    size_t file_bytes;
    bool freeze;
    bool late_acks;
  };
  const Case cases[] = {
      {"2 kB/s", 2000, 24 * 1024, false, false},
      {"2.5 kB/s", 2500, 28 * 1024, false, false},
      {"frozen during the drain", 2000, 24 * 1024, true, false},
      {"frozen during the drain, acknowledged late", 2000, 24 * 1024, true, true},
  };
  using Clock = std::chrono::steady_clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto local = make_package("drain.tar.gz", c.file_bytes);
    testing::TcpRelay link(static_cast<uint16_t>(env_.port()),
                           {.bytes_per_second = c.bytes_per_second, .segment_bytes = 1400, .steady_acks = true});
    if (c.late_acks) link.acknowledge_late();
    ssh::SessionTimings timings = keepalive_timings(kInterval);
    timings.io_timeout = kIoTimeout;
    auto session = open_on(link.port(), timings);
    ASSERT_TRUE(session.has_value());

    // The file is smaller than one piece: its only percentage line comes
    // once the socket has taken all of it.
    std::atomic<Clock::time_point> data_out{};
    std::atomic<uint64_t> passed_then{0};
    HeadlessHost host;
    host.on_event = [&](const HeadlessHost::Event&) {
      passed_then = link.bytes_to_server();
      data_out = Clock::now();
    };
    // A twin's link freezes once the drain after the data has lasted longer
    // than the I/O time-out.
    std::atomic<Clock::time_point> frozen_at{};
    std::jthread freezer([&](std::stop_token stop) {
      if (!c.freeze) return;
      while (!stop.stop_requested() && data_out.load() == Clock::time_point{}) std::this_thread::sleep_for(10ms);
      const uint64_t at = passed_then + c.bytes_per_second * (kIoTimeout + 1s) / 1s;
      while (!stop.stop_requested() && link.bytes_to_server() < at) std::this_thread::sleep_for(10ms);
      if (stop.stop_requested()) return;
      frozen_at = Clock::now();
      link.freeze();
    });
    const std::string remote = dir_ + "/drain.tar.gz";
    auto r = upload_package(*session, local, remote, host);
    const auto ended = Clock::now();
    session.reset();
    freezer.request_stop();
    freezer.join();
    ASSERT_NE(data_out.load(), Clock::time_point{}) << "the data never went out";
    const auto after_data = ended - data_out.load();
    if (!c.freeze) {
      ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error()) << " " << after_data / 1ms
                                 << " ms after the data";
      EXPECT_GE(after_data, kIoTimeout + 1s) << "the socket did not hold the link's time that the test needs";
      EXPECT_EQ(remote_sha256(remote), sha256_file(local).value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(frozen_at.load(), Clock::time_point{})
        << "the upload failed before the link froze, " << after_data / 1ms
        << " ms after the data: " << display_desktop_error(r.error());
    // Our bytes still wait in the socket, so the keepalive rule decides, not
    // the I/O time-out: the silence bound and one interval after the last
    // bytes the frozen host took; at the latest one wait for the socket (at
    // most 1 s) after it, the rest slack for a loaded machine.
    EXPECT_LT(ended - frozen_at.load(), kSilenceBound + kInterval + 1s + 1500ms) << display_desktop_error(r.error());
  }
}

// A remote scp that is slow or stuck, on a server that answers keepalives:
// the stub goes first on the PATH of a sshd of the test's own, and acts by
// the word in the target's name.
class SlowRemoteScpTest : public PackageUploadTest {
 protected:
  static constexpr char kStub[] =
      "#!/bin/sh\n"
      "PATH=\"${PATH#*:}\"\n"
      "case \"$*\" in\n"
      // Takes its time to start, then to end after the file is in.
      "  *slow-start*) sleep 3; exec scp \"$@\" ;;\n"
      "  *slow-end*) scp \"$@\"; s=$?; sleep 3; exit $s ;;\n"
      // Is not there.
      "  *gone*) echo 'sh: 1: scp: not found' >&2; exit 127 ;;\n"
      // Never answers at all.
      "  *silent*) echo $$ >> \"$STUB_DIR/pids\"; exec sleep 60 ;;\n"
      // Takes the header, then no more data.
      "  *stuck*) printf '\\0'; read -r header; printf '\\0'; echo $$ >> \"$STUB_DIR/pids\"; exec sleep 60 ;;\n"
      // Takes the header and 4 MiB of the data, then ends: with a message
      // and status 1, killed, or stays on without reading.
      "  *ends-early*) printf '\\0'; read -r header; printf '\\0'; head -c 4194304 >/dev/null;"
      "    echo 'scp: write failed: No space left on device' >&2; date +%s%N > \"$STUB_DIR/ended\"; exit 1 ;;\n"
      "  *killed-early*) printf '\\0'; read -r header; printf '\\0'; head -c 4194304 >/dev/null;"
      "    date +%s%N > \"$STUB_DIR/ended\"; kill -KILL $$ ;;\n"
      "  *stops-early*) printf '\\0'; read -r header; printf '\\0'; head -c 4194304 >/dev/null;"
      "    echo $$ >> \"$STUB_DIR/pids\"; exec sleep 60 ;;\n"
      // Refuses the file, its message a byte a second for 20 s, no line end.
      "  *drips*) printf '\\1'; i=0; while [ $i -lt 20 ]; do printf x; sleep 1; i=$((i + 1)); done ;;\n"
      // The same after 256 KiB.
      "  *stops-soon*) printf '\\0'; read -r header; printf '\\0'; head -c 262144 >/dev/null;"
      "    echo $$ >> \"$STUB_DIR/pids\"; exec sleep 60 ;;\n"
      // Killed before its first answer.
      "  *killed-start*) date +%s%N > \"$STUB_DIR/ended\"; kill -KILL $$ ;;\n"
      // The same steps as a sink that pauses after 4 MiB, saying so on
      // standard error, then takes the rest and says yes.
      "  *pauses-early*) printf '\\0'; read -r mode size name; printf '\\0'; head -c 4194304 > \"$2\";"
      "    echo 'scp: pausing' >&2; sleep 2; head -c $((size - 4194304)) >> \"$2\"; head -c 1 >/dev/null;"
      "    printf '\\0'; exit 0 ;;\n"
      // Writes 100,000 bytes of lines on standard error, more than the
      // upload keeps for its error text: before its first answer, or in the
      // middle of the data; then it fails with status 1, or goes on as a
      // sink that takes everything and says yes.
      "  *floods-start-fails*) yes 'scp: disk trouble' | head -c 100000 >&2; exit 1 ;;\n"
      "  *floods-early-fails*) printf '\\0'; read -r header; printf '\\0'; head -c 4194304 >/dev/null;"
      "    yes 'scp: disk trouble' | head -c 100000 >&2; exit 1 ;;\n"
      "  *floods-start-ok*) yes 'scp: warning' | head -c 100000 >&2; exec scp \"$@\" ;;\n"
      "  *floods-early-ok*) printf '\\0'; read -r mode size name; printf '\\0'; head -c 4194304 > \"$2\";"
      "    yes 'scp: warning' | head -c 100000 >&2; head -c $((size - 4194304)) >> \"$2\"; head -c 1 >/dev/null;"
      "    printf '\\0'; exit 0 ;;\n"
      // Takes half of the data and says yes to the file; then ends well,
      // takes the rest without a word and ends well, or stays on without
      // reading.
      "  *answers-early-ends*) printf '\\0'; read -r mode size name; printf '\\0'; head -c $((size / 2)) > \"$2\";"
      "    printf '\\0'; exit 0 ;;\n"
      "  *answers-early-reads-on*) printf '\\0'; read -r mode size name; printf '\\0';"
      "    head -c $((size / 2)) > \"$2\"; printf '\\0'; cat >/dev/null; exit 0 ;;\n"
      // Takes the whole file and its trailing 0 byte, notes when (in
      // nanoseconds of the wall clock), and never answers.
      "  *hangs-at-end*) printf '\\0'; read -r mode size name; printf '\\0'; head -c $size > \"$2\"; head -c 1 >/dev/null;"
      "    date +%s%N > \"$STUB_DIR/drained\"; echo $$ >> \"$STUB_DIR/pids\"; exec sleep 60 ;;\n"
      "  *answers-early-stays*) printf '\\0'; read -r mode size name; printf '\\0'; head -c $((size / 2)) > \"$2\";"
      "    printf '\\0'; echo $$ >> \"$STUB_DIR/pids\"; exec sleep 60 ;;\n"
      "esac\n"
      "exec scp \"$@\"\n";

  void SetUp() override {
    PackageUploadTest::SetUp();
    if (HasFatalFailure()) return;
    write_remote(dir_ + "/bin/scp", kStub);
    run("chmod 755 " + quoted("bin/scp"));
    sshd_.emplace(env_, std::vector<std::string>{"SetEnv PATH=" + dir_ + "/bin:/usr/local/bin:/usr/bin:/bin STUB_DIR=" +
                                                 dir_});
  }
  void TearDown() override {
    sshd_.reset();
    PackageUploadTest::TearDown();
  }

  // A session through the stub's sshd with short keepalive and I/O bounds.
  std::optional<ssh::BlockingSshSession> open(std::chrono::milliseconds io_timeout, std::stop_token stop = {}) {
    return open_on(sshd_->port(), timings_of(io_timeout), std::move(stop));
  }

  // One upload of `local` to <dir>/<name> on a session of its own: its
  // result, how long it took, and the CPU time the thread used meanwhile.
  struct Timed {
    std::expected<void, DesktopError> result;
    std::chrono::steady_clock::duration took;
    std::chrono::microseconds cpu;
  };
  Timed timed_upload(const std::filesystem::path& local, const std::string& name,
                     std::chrono::milliseconds io_timeout) {
    auto session = open(io_timeout);
    if (!session) return {std::unexpected(DesktopError::message("no session")), {}, {}};
    const auto cpu_before = thread_cpu_time();
    const auto start = std::chrono::steady_clock::now();
    auto r = upload_package(*session, local, dir_ + "/" + name, host_);
    return {std::move(r), std::chrono::steady_clock::now() - start, thread_cpu_time() - cpu_before};
  }

  std::optional<testing::SshdVariant> sshd_;
};

// Pauses longer than the keepalive interval, shorter than the I/O time-out.
TEST_F(SlowRemoteScpTest, APauseWithinTheTimeOutIsWaitedFor) {
  const auto local = make_package("slow.tar.gz", 3 * kMiB);
  for (const std::string name : {"slow-start.tar.gz", "slow-end.tar.gz"}) {
    SCOPED_TRACE(name);
    auto session = open(10s);
    ASSERT_TRUE(session);
    auto r = upload_package(*session, local, dir_ + "/" + name, host_);
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    EXPECT_EQ(remote_sha256(dir_ + "/" + name), sha256_file(local).value());
  }
}

// Stuck past the I/O time-out: the upload fails once it has passed, not at the
// first keepalive, and not much later.
TEST_F(SlowRemoteScpTest, AStallPastTheTimeOutFailsWithinItsBound) {
  struct Case {
    const char* name;
    const char* waited_for;
  };
  const Case cases[] = {
      {"silent.tar.gz", texts::kWaitScpAnswer},
      {"stuck.tar.gz", texts::kWaitScpData},
  };
  const auto local = make_package("stalled.tar.gz", 8 * kMiB);
  constexpr auto kIoTimeout = 3s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = open(kIoTimeout);
    ASSERT_TRUE(session);
    const auto start = std::chrono::steady_clock::now();
    auto r = upload_package(*session, local, dir_ + "/" + c.name, host_);
    const auto took = std::chrono::steady_clock::now() - start;
    session.reset();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display_desktop_error(r.error()),
              std::string(ssh::texts::kServerStoppedAnswering) + c.waited_for + ": nothing from it for 3 s");
    EXPECT_GE(took, kIoTimeout);
    EXPECT_LT(took, kIoTimeout + 10s);
  }
}

// A refusal whose message comes a byte at a time, each well within the I/O
// time-out, and never ends its line: the whole line is given the I/O
// time-out, not each byte.
TEST_F(SlowRemoteScpTest, ARefusalThatDripsItsMessageEndsAtTheIoTimeOut) {
  constexpr auto kIoTimeout = 3s;
  const auto up = timed_upload(make_package("drips.tar.gz", 1000), "drips.tar.gz", kIoTimeout);
  ASSERT_FALSE(up.result.has_value());
  EXPECT_EQ(display_desktop_error(up.result.error()),
            std::string(ssh::texts::kServerStoppedAnswering) + texts::kWaitScpAnswer + ": no answer in time");
  EXPECT_GE(up.took, kIoTimeout);
  EXPECT_LT(up.took, kIoTimeout + 1s + 2s) << "each byte of the message was given the I/O time-out";
}

// A remote side that ends without a word of the SCP protocol: its status
// and what it wrote say why.
TEST_F(SlowRemoteScpTest, ARemoteScpThatEndsWithoutAnAnswerGivesItsStatusAndText) {
  auto session = open(10s);
  ASSERT_TRUE(session);
  auto r = upload_package(*session, make_package("gone.tar.gz", 1000), dir_ + "/gone.tar.gz", host_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_desktop_error(r.error()),
            std::string("[Session(-28)] ") + texts::kScpFailed + "127: sh: 1: scp: not found");
}

// A remote scp that ends while the data is still going out: the channel's
// window stays shut, but its end of file, close and exit say what happened,
// long before the I/O time-out. A signal is named, before the data as
// during it. Timed from the remote side's end (in nanoseconds of the wall
// clock, which the stub notes), not from the start: on a loaded machine the
// data before it takes its time.
TEST_F(SlowRemoteScpTest, ARemoteScpThatEndsEarlyIsReportedAtOnce) {
  struct Case {
    const char* name;
    std::string error;
  };
  const std::string failed = std::string("[Session(-28)] ") + texts::kScpFailed;
  const std::string killed = std::string("[Session(-28)] ") + texts::kScpKilledBySignal;
  const Case cases[] = {
      {"ends-early.tar.gz", failed + "1: scp: write failed: No space left on device"},
      {"killed-early.tar.gz", killed + "KILL: "},
      {"killed-start.tar.gz", killed + "KILL: "},
  };
  const auto local = make_package("early.tar.gz", 16 * kMiB);
  // The program's own I/O time-out, which the end used to wait out.
  constexpr auto kIoTimeout = 30s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto up = timed_upload(local, c.name, kIoTimeout);
    const auto reported = std::chrono::system_clock::now();
    ASSERT_FALSE(up.result.has_value());
    EXPECT_EQ(up.result.error().kind(), DesktopErrorKind::BlockingSsh) << display_desktop_error(up.result.error());
    EXPECT_EQ(display_desktop_error(up.result.error()), c.error);
    const std::string ended = run("cat " + quoted("ended") + " && rm " + quoted("ended"));
    ASSERT_FALSE(ended.empty());
    const std::chrono::system_clock::time_point ended_at{
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(std::stoll(ended)))};
    EXPECT_LT(reported - ended_at, kIoTimeout / 3)
        << "the end was found " << (reported - ended_at) / 1ms << " ms after it came, the I/O time-out being "
        << kIoTimeout / 1s << " s";
  }
}

// A remote scp that writes more on standard error than the upload keeps
// for its error text, then fails: the rest is read and dropped, so its end
// is seen as it comes, not at the I/O time-out; the text keeps the start.
// Its twins write as much and then take the file.
TEST_F(SlowRemoteScpTest, ARemoteScpThatWritesMuchOnStandardErrorIsReadToItsEnd) {
  struct Case {
    const char* name;
    bool fails;
  };
  const Case cases[] = {
      {"floods-start-fails.tar.gz", true},
      {"floods-early-fails.tar.gz", true},
      {"floods-start-ok.tar.gz", false},
      {"floods-early-ok.tar.gz", false},
  };
  const auto local = make_package("flood.tar.gz", 16 * kMiB);
  // The program's own I/O time-out, which the end used to wait out.
  constexpr auto kIoTimeout = 30s;
  const std::string failed = std::string("[Session(-28)] ") + texts::kScpFailed + "1: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto up = timed_upload(local, c.name, kIoTimeout);
    EXPECT_LT(up.took, kIoTimeout) << "the end was found at the I/O time-out, not when it came";
    if (!c.fails) {
      ASSERT_TRUE(up.result.has_value()) << display_desktop_error(up.result.error());
      EXPECT_EQ(remote_sha256(dir_ + "/" + c.name), sha256_file(local).value());
      continue;
    }
    ASSERT_FALSE(up.result.has_value());
    const std::string error = display_desktop_error(up.result.error());
    EXPECT_THAT(error, ::testing::StartsWith(failed + "scp: disk trouble\nscp: disk trouble\n")) << error.substr(0, 200);
    EXPECT_LE(error.size(), failed.size() + 64 * 1024);
  }
}

// A remote scp that says yes to the file before the client has sent all of
// it (and its trailing 0 byte) has not written it: the upload fails with a
// protocol error, whether the remote side then ends, takes the rest without a
// word (its early yes then stood where the real one belongs) or stays, and
// never reports success. The file is larger than the channel's window, so
// the answer comes while the data still goes out. Its twin, a remote scp
// that takes all of the file, says yes to it.
TEST_F(SlowRemoteScpTest, AnAnswerBeforeTheEndOfTheDataIsAProtocolError) {
  const auto local = make_package("early.tar.gz", 16 * kMiB);
  constexpr auto kIoTimeout = 30s;
  const std::string protocol_error = std::string("[Session(-28)] ") + texts::kScpAnsweredEarly;
  for (const std::string name :
       {"answers-early-ends.tar.gz", "answers-early-reads-on.tar.gz", "answers-early-stays.tar.gz"}) {
    SCOPED_TRACE(name);
    const auto up = timed_upload(local, name, kIoTimeout);
    ASSERT_FALSE(up.result.has_value()) << "a file of which half was written was reported as uploaded";
    EXPECT_EQ(up.result.error().kind(), DesktopErrorKind::BlockingSsh);
    EXPECT_THAT(display_desktop_error(up.result.error()), ::testing::StartsWith(protocol_error));
    EXPECT_LT(up.took, kIoTimeout);
  }
  const auto whole = timed_upload(local, "answers-at-the-end.tar.gz", kIoTimeout);
  ASSERT_TRUE(whole.result.has_value()) << display_desktop_error(whole.result.error());
  EXPECT_EQ(remote_sha256(dir_ + "/answers-at-the-end.tar.gz"), sha256_file(local).value());
}

// The twins, a remote scp that stops taking the data for a while but lives
// on: one that goes on after a pause delivers every byte; one that never
// does is waited for, asleep, until the I/O time-out. Neither is taken for
// one that ended.
TEST_F(SlowRemoteScpTest, ARemoteScpThatPausesDuringTheDataIsWaitedFor) {
  const auto local = make_package("early.tar.gz", 16 * kMiB);
  const auto paused = timed_upload(local, "pauses-early.tar.gz", 20s);
  ASSERT_TRUE(paused.result.has_value()) << display_desktop_error(paused.result.error());
  EXPECT_EQ(remote_sha256(dir_ + "/pauses-early.tar.gz"), sha256_file(local).value());

  constexpr auto kIoTimeout = 3s;
  const auto stopped = timed_upload(local, "stops-early.tar.gz", kIoTimeout);
  ASSERT_FALSE(stopped.result.has_value());
  EXPECT_EQ(display_desktop_error(stopped.result.error()),
            std::string(ssh::texts::kServerStoppedAnswering) + texts::kWaitScpData + ": nothing from it for 3 s");
  EXPECT_GE(stopped.took, kIoTimeout);
  EXPECT_LT(stopped.cpu, 1s) << "the upload's thread used the CPU while it waited";
}

// A remote scp that takes the whole file over a slow link and then hangs,
// on a server that answers keepalives: the wait for its answer fails once
// the I/O time-out has passed after the link took the last byte, not while
// the link still drains, nor much later. The server's answers to
// keepalives, and the requests its host takes in, do not move the bound.
TEST_F(SlowRemoteScpTest, AnAnswerThatNeverComesAfterASlowDrainFailsAtTheIoTimeOut) {
  constexpr auto kIoTimeout = 3s;
  testing::TcpRelay link(static_cast<uint16_t>(sshd_->port()), {.bytes_per_second = 5000, .segment_bytes = 1400});
  auto session = open_on(link.port(), timings_of(kIoTimeout));
  ASSERT_TRUE(session.has_value());
  const auto local = make_package("hangs.tar.gz", 48 * 1024);
  const auto start = std::chrono::system_clock::now();
  auto r = upload_package(*session, local, dir_ + "/hangs-at-end.tar.gz", host_);
  const auto ended = std::chrono::system_clock::now();
  session.reset();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_desktop_error(r.error()),
            std::string(ssh::texts::kServerStoppedAnswering) + texts::kWaitScpAnswer + ": nothing from it for 3 s");
  const std::string drained = run("cat " + quoted("drained") + " 2>/dev/null || true");
  ASSERT_FALSE(drained.empty()) << "the upload failed before the file had crossed, after "
                                << (ended - start) / 1ms << " ms";
  const std::chrono::system_clock::time_point drained_at{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(std::stoll(drained)))};
  EXPECT_GE(drained_at - start, 2 * kIoTimeout) << "the link drained faster than the test needs";
  // The link's host took the last byte before the remote scp had it (by as
  // much as the link's buffer holds); a wait for the socket (at most 1 s)
  // after the bound, and slack for a loaded machine.
  EXPECT_LT(ended - drained_at, kIoTimeout + 1s + 1500ms);
}

// Behind a relay that takes every byte at once and carries it on at a slow
// link's rate (a bastion's forward, a TCP proxy, a mobile link's middlebox),
// the host stops taking bytes long before the remote scp has them: only the
// server's window adjustments, as sshd hands the data on, show it at work.
// The package fits the channel's window, so all of it is written at once and
// the wait for the remote scp's answer lasts as long as the link carries it,
// over three I/O time-outs; it arrives whole, with acknowledgements at once
// or late. The twin, a remote scp that stops taking the data after 256 KiB
// (sshd then adjusts the window no more), still fails within the keepalive
// bounds, long before the relay has carried on what it holds.
TEST_F(SlowRemoteScpTest, ARelayThatAcknowledgesAheadOfASlowLinkHidesNeitherALiveNorAStuckRemoteScp) {
  constexpr auto kIoTimeout = 3s;
  constexpr size_t kRate = 100 * 1000;
  struct Case {
    const char* name;
    bool late_acks;
    uint64_t file_bytes;
    bool stuck;
  };
  const Case cases[] = {
      {"live.tar.gz", false, kMiB, false},
      {"live-late.tar.gz", true, kMiB, false},
      {"stops-soon.tar.gz", false, 4 * kMiB, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TcpRelay link(static_cast<uint16_t>(sshd_->port()),
                           {.bytes_per_second = kRate, .segment_bytes = 1400, .ack_ahead = true});
    if (c.late_acks) link.acknowledge_late();
    auto session = open_on(link.port(), timings_of(kIoTimeout));
    ASSERT_TRUE(session.has_value());
    const auto local = make_package("ahead.tar.gz", c.file_bytes);
    const auto start = std::chrono::steady_clock::now();
    auto r = upload_package(*session, local, dir_ + "/" + c.name, host_);
    const auto took = std::chrono::steady_clock::now() - start;
    session.reset();
    if (!c.stuck) {
      ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error()) << " after " << took / 1ms << " ms";
      EXPECT_GE(took, 3 * kIoTimeout) << "the link carried the package faster than the test needs";
      EXPECT_EQ(remote_sha256(dir_ + "/" + c.name), sha256_file(local).value());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // The relay holds over 2 MiB of the data, 20 s of the link, when the
    // remote scp stops: a keepalive request waits behind all of it, so the
    // server may not have had the data yet, and the keepalive rule decides
    // (3 requests of 2 s unanswered, and nothing else from the server): the
    // wait ends within that bound of the last adjustment (12–14 s from the
    // start on a loaded machine), not once the relay has carried its bytes
    // on (20 s and more).
    EXPECT_THAT(display_desktop_error(r.error()),
                ::testing::StartsWith(std::string(ssh::texts::kServerStoppedAnswering) + texts::kWaitScpData +
                                      ": 3 keepalive requests unanswered"));
    EXPECT_LT(took, 6 * kIoTimeout) << display_desktop_error(r.error());
  }
}

// The program's shutdown (the session's stop token) in the middle of an
// upload that the remote side has stopped taking: it ends at once, not after
// the I/O time-out, and the session's release does not wait for the server.
TEST_F(SlowRemoteScpTest, AStopEndsAStalledUploadAtOnce) {
  std::stop_source stop;
  auto session = open(60s, stop.get_token());
  ASSERT_TRUE(session);
  HeadlessHost host;
  // The first piece is out when its line comes; the stub takes no more.
  std::jthread stopper;
  host.on_event = [&](const HeadlessHost::Event&) {
    if (!stopper.joinable()) stopper = std::jthread([&] {
        std::this_thread::sleep_for(500ms);
        stop.request_stop();
      });
  };
  const auto local = make_package("stopped.tar.gz", 8 * kMiB);
  const auto start = std::chrono::steady_clock::now();
  auto r = upload_package(*session, local, dir_ + "/stuck-stopped.tar.gz", host);
  session.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(stopper.joinable()) << "no piece went out before the stall";
  EXPECT_LT(took, 5s) << display_desktop_error(r.error());
}

// A login whose ~/.bashrc (which bash reads for every command sshd runs)
// greets when sshd runs scp for it, then takes its time: the greeting stands
// where the remote scp's first answer belongs. The upload fails at once,
// quoting it, rather than waiting on the remote side (or spinning while it
// does); only the channel's release waits, for at most its own bound.
TEST_F(PackageUploadTest, AShellThatPrintsBeforeScpFailsAtOnceQuotingIt) {
  testing::SshdVariant sshd(env_, {"SetEnv HOME=@PEER@/home"});
  const std::filesystem::path home = sshd.peer_dir() / "home";
  std::filesystem::create_directory(home);
  std::filesystem::permissions(home, std::filesystem::perms::all);
  std::ofstream(home / ".bashrc") << "case ${BASH_EXECUTION_STRING:-} in scp*) echo \"Welcome to the build host\"; "
                                     "sleep 8 ;; esac\n";
  std::filesystem::permissions(home / ".bashrc", std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::group_read |
                                                     std::filesystem::perms::others_read);
  const auto timings = timings_of(4s);
  auto session = open_on(sshd.port(), timings);
  ASSERT_TRUE(session.has_value());
  const auto local = make_package("greeted.tar.gz", 2 * kMiB);

  const auto cpu_before = thread_cpu_time();
  const auto start = std::chrono::steady_clock::now();
  auto r = upload_package(*session, local, home.string() + "/greeted.tar.gz", host_);
  session.reset();
  const auto took = std::chrono::steady_clock::now() - start;
  const auto cpu = thread_cpu_time() - cpu_before;

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), DesktopErrorKind::BlockingSsh);
  EXPECT_EQ(display_desktop_error(r.error()),
            std::string("[Session(-28)] ") + texts::kScpShellPrinted + "\"Welcome to the build host\"" +
                texts::kScpShellPrintedHint);
  EXPECT_TRUE(progress_lines(host_).empty());
  EXPECT_FALSE(std::filesystem::exists(home / "greeted.tar.gz"));
  // The greeting's pause is longer than the I/O time-out and the release's
  // bound together; nothing waits for it.
  EXPECT_LT(took, timings.io_timeout + timings.teardown_timeout + 1s);
  EXPECT_LT(cpu, 500ms) << "the upload's thread used the CPU while it waited";
}

}  // namespace
}  // namespace orvane::launch
