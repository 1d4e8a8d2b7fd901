#pragma once
// The executable a process runs, as /proc names it.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// What /proc/<pid>/exe reads, without the " (deleted)" the kernel appends
// once the file the process started from has been replaced or removed (an
// upgrade of the package while it runs): the path where that program is
// installed. nullopt when the link cannot be read (the process is gone, or
// is not ours to look at). Any thread.
std::optional<std::string> process_executable(pid_t pid);
// The same for this process.
std::optional<std::string> own_executable();

// `link` (a text /proc/<pid>/exe read) without the kernel's " (deleted)".
std::string_view without_deleted_mark(std::string_view link);

}  // namespace orvane
