#include "platform/web_processes.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "util/child_processes.h"
#include "util/file_read.h"
#include "util/poll_timeout.h"
#include "util/process_executable.h"
#include "util/unique_fd.h"

namespace orvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kEndBound = std::chrono::seconds(2);
// The network process keeps the pages' local storage and commits a write
// about half a second after it gets it; killed sooner, it loses what the
// page wrote just before its window closed (the front end's settings).
constexpr auto kStorageGrace = std::chrono::seconds(1);

struct WebProcess {
  pid_t pid;
  UniqueFd pidfd;  // invalid on a kernel without pidfds
  bool keeps_storage;
};

// WebKit's helper programs are named WebKitWebProcess, WebKitNetworkProcess
// and so on; the program itself starts none of that name. Also one whose
// file an upgrade of WebKit replaced while it ran. Empty when `pid` is none
// of them.
std::string web_process_name(pid_t pid) {
  const auto exe = process_executable(pid);
  const std::string name = exe ? std::filesystem::path(*exe).filename().string() : std::string();
  return name.starts_with("WebKit") && name.ends_with("Process") ? name : std::string();
}

// Still running: neither gone nor a zombie waiting to be reaped.
bool running(pid_t pid) {
  auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

void kill_now(const WebProcess& p) {
  if (p.pidfd) {
    ::syscall(SYS_pidfd_send_signal, p.pidfd.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(p.pid, SIGKILL);
  }
}

// Waits until `p` has ended (a zombie counts) or `deadline` has passed.
void wait_until_ended(const WebProcess& p, Clock::time_point deadline) {
  if (!p.pidfd) return;
  pollfd fd{.fd = p.pidfd.get(), .events = POLLIN, .revents = 0};
  while (::poll(&fd, 1, poll_timeout_ms(deadline)) < 0 && errno == EINTR) {
  }
}

}  // namespace

void end_web_processes() {
  const auto start = Clock::now();
  std::vector<WebProcess> found;
  for (const pid_t pid : child_processes(::getpid())) {
    if (!running(pid)) continue;
    const std::string name = web_process_name(pid);
    if (name.empty()) continue;
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd && errno == ESRCH) continue;  // ended and reaped meanwhile
    found.push_back({pid, std::move(pidfd), name == "WebKitNetworkProcess"});
  }
  // Web pages at once: one busy in a script would never turn to notice.
  for (const auto& p : found) {
    if (!p.keeps_storage) kill_now(p);
  }
  // The network process first gets the moment it needs to commit what the
  // pages wrote last; it ends sooner only if something else ends it.
  for (const auto& p : found) {
    if (!p.keeps_storage) continue;
    wait_until_ended(p, start + kStorageGrace);
    kill_now(p);
  }
  // A process the kernel is still tearing down holds its memory a moment
  // longer; it is reaped by GLib's child watch or, after the program, by
  // whoever inherits it.
  for (const auto& p : found) wait_until_ended(p, start + kEndBound);
}

}  // namespace orvane::platform
