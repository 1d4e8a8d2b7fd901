#pragma once
// The process's file mode creation mask, read without changing it.
//
// umask(2) can only be read by setting it, which for a moment changes the
// mask of every thread of the process; this reads the kernel's own report
// in /proc/self/status instead.
#include <sys/types.h>

namespace orvane {

// The current umask; 022 when the kernel does not report it.
mode_t process_umask();

}  // namespace orvane
