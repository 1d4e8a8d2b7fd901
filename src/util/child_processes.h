#pragma once
// The child processes of a process, as the kernel lists them in /proc.
#include <sys/types.h>

#include <vector>

namespace orvane {

// The ids of the processes whose parent is `parent`, zombies included, read
// from /proc/<id>/stat. Empty when there are none or /proc cannot be read.
// Any thread.
std::vector<pid_t> child_processes(pid_t parent);

}  // namespace orvane
