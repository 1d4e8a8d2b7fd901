#include "util/fd_lines.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace orvane {

std::optional<std::string> FdLineReader::next() {
  too_long_ = false;
  for (;;) {
    if (const size_t nl = buf_.find('\n', scanned_); nl != std::string::npos) return take_line(nl, nl + 1);
    if (ended_) {
      // Only an input that ended as it should makes its unfinished last
      // line a line.
      if (error_ != 0 || woken_ || (start_ == buf_.size() && !skipping_)) return std::nullopt;
      return take_line(buf_.size(), buf_.size());
    }
    // A line that has passed the limit is dropped as it comes, so that no
    // caller's line, however long, is held whole to find its end.
    if (buf_.size() - start_ > max_line_bytes_) skipping_ = true;
    // Drop the lines handed out before the buffer grows, so a long input
    // keeps no more than its current line and one block.
    buf_.erase(0, skipping_ ? buf_.size() : start_);
    start_ = 0;
    scanned_ = buf_.size();
    ended_ = !read_block();
  }
}

std::string FdLineReader::take_line(size_t end, size_t next) {
  std::string line;
  if (skipping_ || end - start_ > max_line_bytes_) {
    skipping_ = false;
    too_long_ = true;
  } else {
    line = buf_.substr(start_, end - start_);
  }
  start_ = scanned_ = next;
  return line;
}

bool FdLineReader::read_block() {
  if (wake_fd_ >= 0) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int ready;
    do {
      ready = ::poll(p, 2, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      error_ = errno;
      return false;
    }
    if (p[1].revents != 0) {
      woken_ = true;
      return false;
    }
  }
  const size_t held = buf_.size();
  buf_.resize(held + kBlockBytes);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + held, kBlockBytes);
  } while (n < 0 && errno == EINTR);
  if (n < 0) error_ = errno;
  buf_.resize(held + (n > 0 ? static_cast<size_t>(n) : 0));
  return n > 0;
}

}  // namespace orvane
