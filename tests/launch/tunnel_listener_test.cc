// The accept loop that tunnels and the service proxy share, and a tunnel's
// listener behind ensure_tunnel and disconnect_tunnel: with nothing to do it
// sleeps on its port until a connection or a stop comes, without a single
// wake-up; it sees a stop at once, a remover's as well as the program's
// shutdown, and gives its port back straight away; and while the process has
// no descriptor left it pauses rather than spins. No SSH server is needed:
// nothing here reaches a tunnelled connection's session.
#include "launch/tunnel_listener.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/desktop_state.h"
#include "launch/tunnel.h"
#include "support/free_port.h"
#include "support/temp_home.h"
#include "support/thread_waits.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A stretch in which a loop on an 80 ms timer wakes 25 times, and one asleep
// on its port not once; two waits leave room for a thread that goes to sleep
// just as the stretch begins.
constexpr auto kIdleStretch = 2s;
constexpr long kMostIdleWaits = 2;

// A client socket towards 127.0.0.1:`port`, not yet connected: made before
// the process runs out of descriptors, connected after.
UniqueFd client_socket() { return UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

bool connect_to(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
}

// True when a connection to `port` is refused: nothing listens there.
bool refused(uint16_t port) {
  UniqueFd fd = client_socket();
  return !connect_to(fd.get(), port) && errno == ECONNREFUSED;
}

// The state letter of thread `tid` of this process ('S': asleep in a wait).
char thread_state(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
}

// The waits of threads started after `known`, over one idle stretch.
long idle_waits(const testing::ThreadWaits& known) {
  const auto from = testing::thread_waits();
  std::this_thread::sleep_for(kIdleStretch);
  return testing::waits_of_new_threads(known, from, testing::thread_waits());
}

// run_accept_loop on a port of 127.0.0.1 on a thread of the test's own, with
// a stop source standing in for the program's shutdown; it keeps the
// connections handed to it.
class AcceptLoop {
 public:
  AcceptLoop() : port_(testing::free_local_port()) {
    auto bound = bind_tunnel_port(port_);
    EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().text());
    handle_ = TunnelListenerHandle::create(std::make_shared<std::atomic<bool>>(false)).value();
    thread_ = std::thread([this, listener = bound ? std::move(*bound) : UniqueFd()]() mutable {
      {
        std::lock_guard lock(mutex_);
        tid_ = ::gettid();
      }
      run_accept_loop(std::move(listener), *handle_, stop_.get_token(), [this](UniqueFd conn) {
        std::lock_guard lock(mutex_);
        accepted_.push_back(std::move(conn));
        cv_.notify_all();
      });
    });
  }
  ~AcceptLoop() {
    handle_->request_stop();
    thread_.join();
  }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  uint16_t port() const { return port_; }
  TunnelListenerHandle& handle() { return *handle_; }
  std::stop_source& shutdown() { return stop_; }

  // Waits until `n` connections have been handed over, for at most `bound`.
  bool accepted(size_t n, std::chrono::milliseconds bound = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, bound, [&] { return accepted_.size() >= n; });
  }
  // Waits until the loop's thread sleeps in a wait (its poll, once it has
  // handed over what was pending), for at most `bound`.
  bool asleep(std::chrono::milliseconds bound = 10s) {
    const auto deadline = Clock::now() + bound;
    for (;;) {
      pid_t tid = 0;
      {
        std::lock_guard lock(mutex_);
        tid = tid_;
      }
      if (tid != 0 && thread_state(tid) == 'S') return true;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

 private:
  uint16_t port_;
  std::shared_ptr<TunnelListenerHandle> handle_;
  std::stop_source stop_;
  std::mutex mutex_;
  std::condition_variable cv_;
  pid_t tid_ = 0;                   // guarded by mutex_
  std::vector<UniqueFd> accepted_;  // guarded by mutex_
  std::thread thread_;              // last: it uses the members above
};

TEST(AcceptLoop, SleepsUntilAConnectionComes) {
  const auto known = testing::thread_waits();
  AcceptLoop loop;
  ASSERT_TRUE(loop.asleep());
  // A loop that looks at its flags every 80 ms wakes 25 times in these 2 s.
  EXPECT_LE(idle_waits(known), kMostIdleWaits);

  // Asleep is not deaf: connections are taken at once, one after another.
  std::vector<UniqueFd> clients;
  for (size_t i = 1; i <= 3; ++i) {
    clients.push_back(client_socket());
    ASSERT_TRUE(connect_to(clients.back().get(), loop.port()));
    EXPECT_TRUE(loop.accepted(i)) << "connection " << i;
  }
}

// A stop, from whoever it comes, wakes the sleeping loop: it closes its port
// and says so, and the port can be bound again at once. The program's
// shutdown reaches the loop only through its stop token, which nothing but
// the loop itself ties to its wake-up.
TEST(AcceptLoop, AStopEndsItAtOnceAndTheSamePortBindsAgain) {
  struct Case {
    const char* name;
    std::function<void(AcceptLoop&)> stop;
  };
  const Case cases[] = {
      {"a remover's stop (disconnect, replacement)", [](AcceptLoop& l) { l.handle().request_stop(); }},
      {"the program's shutdown (the stop token)", [](AcceptLoop& l) { l.shutdown().request_stop(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AcceptLoop loop;
    // Once it has taken a connection, the loop has been through its wait
    // and is back in it.
    UniqueFd client = client_socket();
    ASSERT_TRUE(connect_to(client.get(), loop.port()));
    ASSERT_TRUE(loop.accepted(1));
    ASSERT_TRUE(loop.asleep());

    c.stop(loop);
    ASSERT_TRUE(loop.handle().wait_released(kListenerReleaseBound)) << "the loop slept through the stop";
    EXPECT_TRUE(refused(loop.port()));
    EXPECT_TRUE(bind_tunnel_port(loop.port()).has_value());
  }
}

// With no descriptor left, a pending connection cannot be taken, and it
// stays pending: the port stays readable. The loop then pauses between
// tries instead of spinning on it, and takes the connection once
// descriptors are free again.
TEST(AcceptLoop, NoDescriptorLeftPausesItAndTheConnectionIsTakenLater) {
  AcceptLoop loop;
  ASSERT_TRUE(loop.asleep());
  UniqueFd client = client_socket();
  ASSERT_TRUE(client);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> fillers;
  for (;;) {
    UniqueFd fd(::dup(client.get()));
    if (!fd) break;
    fillers.push_back(std::move(fd));
  }
  const int filled_errno = errno;

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const bool connected = connect_to(client.get(), loop.port());
  std::this_thread::sleep_for(1s);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const bool taken_while_short = loop.accepted(1, 0ms);

  fillers.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(filled_errno, EMFILE);
  ASSERT_TRUE(connected);
  EXPECT_FALSE(taken_while_short);
  const auto cpu = [](const rusage& u) {
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  EXPECT_LT(cpu(after) - cpu(before), 300ms) << "the loop spun while no descriptor was left";
  EXPECT_TRUE(loop.accepted(1));
}

// A tunnel as the launch commands start it, without a connection: its
// listener sleeps; disconnect_tunnel and a replacing launch on the same port
// each find the port free the moment they return, and the program's
// shutdown ends the listener within its bound.
TEST(TunnelListener, AnIdleTunnelSleepsAndEveryStopFreesItsPortAtOnce) {
  testing::TempHome home;
  auto state = std::make_unique<DesktopState>();
  RemoteConfig cfg;
  cfg.host = "127.0.0.1";
  cfg.port = 22;
  cfg.username = "nobody";
  cfg.install_root = "/srv/orvane";
  cfg.local_port = testing::free_local_port();
  cfg.remote_port = 1;
  const std::string url = "http://127.0.0.1:" + std::to_string(cfg.local_port) + "/";

  const auto known = testing::thread_waits();
  ASSERT_TRUE(ensure_tunnel(*state, cfg, url, url).has_value());
  EXPECT_LE(idle_waits(known), kMostIdleWaits);

  ASSERT_TRUE(disconnect_tunnel(*state, cfg.local_port).has_value());
  EXPECT_TRUE(refused(cfg.local_port));
  {
    auto again = bind_tunnel_port(cfg.local_port);
    EXPECT_TRUE(again.has_value()) << again.error().text();
  }

  // A launch, then another on the same port: the second binds it as the
  // first lets go.
  ASSERT_TRUE(ensure_tunnel(*state, cfg, url, url).has_value());
  auto replaced = ensure_tunnel(*state, cfg, url, url);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().text();
  EXPECT_FALSE(bind_tunnel_port(cfg.local_port).has_value());

  const auto stopping = Clock::now();
  EXPECT_TRUE(state->workers.shutdown(5s));
  EXPECT_LT(Clock::now() - stopping, kListenerReleaseBound);
  EXPECT_TRUE(refused(cfg.local_port));
}

}  // namespace
}  // namespace orvane::launch
