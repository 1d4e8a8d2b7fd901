// Every child process the desktop program starts begins with SIGTERM, SIGINT
// and SIGHUP unblocked, also when a thread that blocks them starts it (every
// worker does, and so do the GLib pool threads a worker creates), and
// whichever way it is started: GLib's two ways, GSubprocess (WebKit's), the
// C library's posix_spawn and fork. Other blocked signals stay blocked where
// the starter asks for it. No display.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "util/stop_signals.h"

extern char** environ;

namespace orvane {
namespace {

constexpr const char* kStatus = "/proc/self/status";

uint64_t bit(int sig) { return uint64_t{1} << (sig - 1); }

const uint64_t kStopBits = bit(SIGTERM) | bit(SIGINT) | bit(SIGHUP);

// The "SigBlk:" mask of a /proc/<pid>/status text; ~0 when it has none.
uint64_t blocked_in(const std::string& status) {
  const size_t at = status.find("SigBlk:");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(status.substr(at + 7), nullptr, 16);
}

// Reads all of `fd` and closes it.
std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// `cat /proc/self/status` started the given way: the child's own status.
using Start = std::function<std::string()>;

std::string glib_spawn(GSpawnFlags flags) {
  gchar* argv[] = {const_cast<gchar*>("cat"), const_cast<gchar*>(kStatus), nullptr};
  gchar* out = nullptr;
  GError* error = nullptr;
  gint wait_status = 0;
  if (!g_spawn_sync(nullptr, argv, nullptr, GSpawnFlags(flags | G_SPAWN_SEARCH_PATH), nullptr, nullptr, &out,
                    nullptr, &wait_status, &error)) {
    std::string text = error->message;
    g_error_free(error);
    return "spawn failed: " + text;
  }
  std::string text = out;
  g_free(out);
  return text;
}

std::string glib_subprocess() {
  GError* error = nullptr;
  GSubprocess* child =
      g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error, "cat", kStatus, static_cast<const gchar*>(nullptr));
  if (child == nullptr) {
    std::string text = error->message;
    g_error_free(error);
    return "spawn failed: " + text;
  }
  gchar* out = nullptr;
  g_subprocess_communicate_utf8(child, nullptr, nullptr, &out, nullptr, nullptr);
  g_object_unref(child);
  std::string text = out != nullptr ? out : "";
  g_free(out);
  return text;
}

// posix_spawnp with `attr` (may be null), its output through a pipe.
std::string posix_spawned(const posix_spawnattr_t* attr) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  char* argv[] = {const_cast<char*>("cat"), const_cast<char*>(kStatus), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "cat", &actions, attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string text = read_all(pipe_fds[0]);
  if (rc != 0) return "spawn failed: " + std::to_string(rc);
  ::waitpid(pid, nullptr, 0);
  return text;
}

std::string forked() {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    ::execlp("cat", "cat", kStatus, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  std::string text = read_all(pipe_fds[0]);
  ::waitpid(pid, nullptr, 0);
  return text;
}

// Runs `start` on a new thread that begins with the stop signals blocked, as
// every worker of the program does, and returns the child's status text.
std::string from_blocking_thread(const Start& start) {
  std::string status;
  std::thread thread = with_stop_signals_blocked([&] { return std::thread([&] { status = start(); }); });
  thread.join();
  return status;
}

TEST(ChildrenUnblockStopSignals, EveryWayOfStartingAChild) {
  struct Case {
    const char* name;
    Start start;
  };
  const Case cases[] = {
      {"g_spawn, descriptors left open (GLib's posix_spawn road)",
       [] { return glib_spawn(G_SPAWN_LEAVE_DESCRIPTORS_OPEN); }},
      {"g_spawn, descriptors closed (GLib's fork road)", [] { return glib_spawn(G_SPAWN_DEFAULT); }},
      {"GSubprocess (how WebKit starts its processes)", glib_subprocess},
      {"posix_spawnp without attributes", [] { return posix_spawned(nullptr); }},
      {"fork and exec", forked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string status = from_blocking_thread(c.start);
    ASSERT_NE(status.find("SigBlk:"), std::string::npos) << status;
    EXPECT_EQ(blocked_in(status) & kStopBits, 0u) << status;
  }
}

TEST(ChildrenUnblockStopSignals, OnlyTheStopSignalsLeaveAMaskTheStarterGives) {
  // A mask given on purpose keeps its other signals; a thread's other blocked
  // signals are inherited as before; the starting thread's own mask is not
  // touched.
  posix_spawnattr_t attr;
  ASSERT_EQ(::posix_spawnattr_init(&attr), 0);
  sigset_t given;
  sigemptyset(&given);
  sigaddset(&given, SIGUSR1);
  sigaddset(&given, SIGTERM);
  ASSERT_EQ(::posix_spawnattr_setsigmask(&attr, &given), 0);
  ASSERT_EQ(::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP), 0);
  std::string status = from_blocking_thread([&] { return posix_spawned(&attr); });
  EXPECT_EQ(blocked_in(status), bit(SIGUSR1)) << status;
  ::posix_spawnattr_destroy(&attr);

  uint64_t starter_mask = 0;
  status = from_blocking_thread([&] {
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
    std::string child = glib_subprocess();
    sigset_t now;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
    for (int sig = 1; sig < 64; ++sig) {
      if (sigismember(&now, sig) == 1) starter_mask |= bit(sig);
    }
    return child;
  });
  EXPECT_EQ(blocked_in(status) & (kStopBits | bit(SIGUSR2)), bit(SIGUSR2)) << status;
  EXPECT_EQ(starter_mask & kStopBits, kStopBits);
}

}  // namespace
}  // namespace orvane
