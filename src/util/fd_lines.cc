#include "util/fd_lines.h"

#include <unistd.h>

#include <cerrno>

namespace orvane {

std::optional<std::string> FdLineReader::next() {
  for (;;) {
    if (const size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) {
      std::string line = buf_.substr(start_, nl - start_);
      start_ = scanned_ = nl + 1;
      return line;
    }
    if (ended_) {
      if (start_ == buf_.size()) return std::nullopt;
      std::string line = buf_.substr(start_);
      start_ = scanned_ = buf_.size();
      return line;
    }
    // Drop the lines handed out before the buffer grows, so a long input
    // keeps no more than its current line and one block.
    buf_.erase(0, start_);
    start_ = 0;
    scanned_ = buf_.size();
    const size_t held = buf_.size();
    buf_.resize(held + kBlockBytes);
    ssize_t n;
    do {
      n = ::read(fd_, buf_.data() + held, kBlockBytes);
    } while (n < 0 && errno == EINTR);
    buf_.resize(held + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n <= 0) ended_ = true;
  }
}

}  // namespace orvane
