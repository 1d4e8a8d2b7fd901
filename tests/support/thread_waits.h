#pragma once
// How often threads of this test process go to sleep, and how much CPU time
// each has used. The kernel counts each thread's voluntary context switches,
// one per wait that blocked: a loop that sleeps on its sockets until
// something happens adds none while nothing does; one that naps a few
// milliseconds at a time adds hundreds a second. And a loop that spins shows
// as one thread that uses a core, whatever the test's own threads cost.
#include <dirent.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace orvane::testing {

// A count of every thread of this process so far, by thread id.
using ThreadWaits = std::map<pid_t, long>;

namespace detail {
// `count` of each thread's /proc/self/task/<tid> folder.
template <class Count>
ThreadWaits per_thread(Count count) {
  ThreadWaits counts;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return counts;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    counts[static_cast<pid_t>(std::atol(entry->d_name))] =
        count(std::string("/proc/self/task/") + entry->d_name);
  }
  ::closedir(dir);
  return counts;
}
}  // namespace detail

// Voluntary context switches so far of every thread of this process.
inline ThreadWaits thread_waits() {
  return detail::per_thread([](const std::string& task) {
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::atol(line.c_str() + line.find(':') + 1);
    }
    return 0L;
  });
}

// CPU time (user and system) so far of every thread of this process, in
// clock ticks.
inline ThreadWaits thread_cpu_ticks() {
  return detail::per_thread([](const std::string& task) {
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the command name, which may hold blanks: state is
    // field 3, utime and stime are fields 14 and 15.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    for (int field = 3; field < 14; ++field) fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    return user + system;
  });
}

// The waits between `from` and `to` of the threads that `known` did not list
// (those started after it) and that still ran at `to`.
inline long waits_of_new_threads(const ThreadWaits& known, const ThreadWaits& from, const ThreadWaits& to) {
  long total = 0;
  for (const auto& [tid, count] : to) {
    if (known.contains(tid)) continue;
    const auto earlier = from.find(tid);
    total += count - (earlier == from.end() ? 0 : earlier->second);
  }
  return total;
}

// The most CPU time any one thread used between two thread_cpu_ticks().
inline std::chrono::milliseconds busiest_thread(const ThreadWaits& from, const ThreadWaits& to) {
  long most = 0;
  for (const auto& [tid, ticks] : to) {
    const auto earlier = from.find(tid);
    most = std::max(most, ticks - (earlier == from.end() ? 0 : earlier->second));
  }
  return std::chrono::milliseconds(most * 1000 / ::sysconf(_SC_CLK_TCK));
}

// How many threads of this process sleep in a send to a socket right now: a
// blocking send that waits for room, which a peer that takes bytes slowly
// or not at all can make last for seconds or for good. (The system call a
// thread sleeps in; sockets are written with sendto and sendmsg.)
inline int threads_waiting_in_send() {
  int waiting = 0;
  const auto calls = detail::per_thread([](const std::string& task) {
    std::ifstream stat(task + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    const char state = close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?';
    if (state != 'S' && state != 'D') return -1L;
    std::ifstream syscall(task + "/syscall");
    long number = -1;
    syscall >> number;
    return syscall ? number : -1L;
  });
  for (const auto& [tid, number] : calls) {
    if (number == SYS_sendto || number == SYS_sendmsg) ++waiting;
  }
  return waiting;
}

}  // namespace orvane::testing
