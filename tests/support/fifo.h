#pragma once
// FIFOs for tests of code that must never wait on one. Opening a FIFO to read
// waits until a writer comes; a test that gets this wrong would hang, so the
// code under test runs on a thread of its own and, when it has not finished
// in time, each FIFO gets a writer that closes at once: the reader then sees
// the end of the file, the thread ends and the test fails instead of hanging.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

// Makes a FIFO at `path`, with its folders; false on failure.
inline bool make_fifo(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  return ::mkfifo(path.c_str(), 0600) == 0;
}

// Runs `fn` and gives its result, and whether it finished within `limit`
// without the FIFOs being released. The thread is always joined before this
// returns.
template <class Fn>
auto run_beside_fifos(Fn fn, const std::vector<std::filesystem::path>& fifos,
                      std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto done = std::async(std::launch::async, std::move(fn));
  const bool in_time = done.wait_for(limit) == std::future_status::ready;
  while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const auto& fifo : fifos) {
      // Succeeds only while a reader has the FIFO open (or is opening it).
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  return std::pair(done.get(), in_time);
}

}  // namespace orvane::testing
