#include "util/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvane {

unsigned hold_closed_standard_fds() {
  unsigned closed = 0;
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    closed |= 1u << fd;
    // The lowest free number is `fd` itself: those below it are open by now.
    const int held = ::open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  return closed;
}

}  // namespace orvane
