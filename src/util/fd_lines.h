#pragma once
// Splits what a file descriptor delivers into lines, reading it in blocks: a
// request of several MiB on one line costs a few dozen reads, where reading
// through a stream character by character took seconds.
//
// Owner: the one thread that reads the descriptor; the descriptor itself stays
// the caller's.
#include <cstddef>
#include <optional>
#include <string>

namespace orvane {

class FdLineReader {
 public:
  static constexpr size_t kBlockBytes = 64 * 1024;

  explicit FdLineReader(int fd) : fd_(fd) {}

  // The next line without its '\n' (a '\r' before it stays); a last line
  // without '\n' counts as a line. nullopt once the input has ended, or a
  // read failed, and every line before that was handed out. Waits for input
  // as a blocking read of the descriptor does.
  std::optional<std::string> next();

 private:
  int fd_;
  std::string buf_;
  size_t start_ = 0;    // where the next line begins in buf_
  size_t scanned_ = 0;  // buf_ holds no '\n' between start_ and this
  bool ended_ = false;
};

}  // namespace orvane
