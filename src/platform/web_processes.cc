#include "platform/web_processes.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "util/child_processes.h"
#include "util/file_read.h"

namespace orvane::platform {
namespace {

constexpr auto kEndBound = std::chrono::seconds(2);
constexpr auto kLookInterval = std::chrono::milliseconds(5);

// WebKit's helper programs are named WebKitWebProcess, WebKitNetworkProcess
// and so on; the program itself starts none of that name.
bool is_web_process(pid_t pid) {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  const std::string name = ec ? std::string() : exe.filename().string();
  return name.starts_with("WebKit") && name.ends_with("Process");
}

// Still running: neither gone nor a zombie waiting to be reaped.
bool running(pid_t pid) {
  auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

}  // namespace

void end_web_processes() {
  std::vector<pid_t> ended;
  for (const pid_t pid : child_processes(::getpid())) {
    if (running(pid) && is_web_process(pid) && ::kill(pid, SIGKILL) == 0) ended.push_back(pid);
  }
  // A process the kernel is still tearing down holds its memory a moment
  // longer; it is reaped by GLib's child watch or, after the program, by
  // whoever inherits it.
  const auto deadline = std::chrono::steady_clock::now() + kEndBound;
  for (const pid_t pid : ended) {
    while (running(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kLookInterval);
  }
}

}  // namespace orvane::platform
