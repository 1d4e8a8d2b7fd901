#pragma once
// Splits what a file descriptor delivers into lines, reading it in blocks: a
// request of several MiB on one line costs a few dozen reads, where reading
// through a stream character by character took seconds.
//
// Owner: the one thread that reads the descriptor; the descriptor, and the
// wake descriptor when one is given, stay the caller's.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>

namespace orvane {

class FdLineReader {
 public:
  static constexpr size_t kBlockBytes = 64 * 1024;

  static constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

  // `wake_fd` (-1: none): a descriptor whose becoming readable ends a wait
  // for input, so that another thread or a signal handler can stop a reader
  // that waits on a descriptor no one closes. `max_line_bytes`: a longer
  // line (its '\n' not counted) is read past without being kept.
  explicit FdLineReader(int fd, int wake_fd = -1, size_t max_line_bytes = kNoLimit)
      : fd_(fd), wake_fd_(wake_fd), max_line_bytes_(max_line_bytes) {}

  // The next line without its '\n' (a '\r' before it stays). Waits for input
  // as a blocking read of the descriptor does. nullopt once no line is left
  // to hand out, and from then on:
  //   - the input has ended: a last line without '\n' was a line;
  //   - a read failed (error() tells how): the lines completed before it were
  //     handed out, but not a partial one, which may have been cut anywhere;
  //   - `wake_fd` was readable while the reader waited for input (woken()).
  // A line longer than the limit comes as an empty text with too_long() set;
  // the reader holds no more of it than the limit and a block meanwhile.
  std::optional<std::string> next();

  // True when the line next() handed out last was longer than the limit.
  bool too_long() const { return too_long_; }

  // The errno of the read that failed; 0 when none did.
  int error() const { return error_; }
  // True when a wait for input ended because `wake_fd` was readable.
  bool woken() const { return woken_; }

 private:
  // Reads one block after buf_; false, with the reason noted, when the input
  // has ended, a read failed or the reader was woken.
  bool read_block();

  // Hands out the line that ends at `end` (one past its last byte), and sets
  // the next one's start to `next`.
  std::string take_line(size_t end, size_t next);

  int fd_;
  int wake_fd_;
  size_t max_line_bytes_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // buf_ holds no '\n' between start_ and this
  bool ended_ = false;  // the input ended, failed or the reader was woken
  bool skipping_ = false;  // the line under way passed the limit: its bytes are dropped as they come
  bool too_long_ = false;
  int error_ = 0;
  bool woken_ = false;
};

}  // namespace orvane
