#pragma once
// How often threads of this test process go to sleep: the kernel counts each
// thread's voluntary context switches, one per wait that blocked. A loop that
// sleeps on its sockets until something happens adds none while nothing
// does; one that naps a few milliseconds at a time adds hundreds a second.
#include <dirent.h>
#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace orvane::testing {

// Voluntary context switches so far of every thread of this process, by
// thread id.
using ThreadWaits = std::map<pid_t, long>;

inline ThreadWaits thread_waits() {
  ThreadWaits waits;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return waits;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:")) {
        waits[static_cast<pid_t>(std::atol(entry->d_name))] = std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  ::closedir(dir);
  return waits;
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

}  // namespace orvane::testing
