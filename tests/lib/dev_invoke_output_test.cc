// orvane-dev-invoke's output writer on its own, with pipes for its streams:
// how its end meets a reader that goes on taking bytes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "dev_invoke_output.h"
#include "util/unique_fd.h"

namespace {

using orvane::dev_invoke::Output;

struct Pipe {
  orvane::UniqueFd read, write;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read.reset(fds[0]);
      write.reset(fds[1]);
    }
  }
};

// A reader that takes everything that comes, until the pipe ends.
struct Reader {
  explicit Reader(int fd)
      : thread([this, fd] {
          char buf[4096];
          for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        }) {}
  std::string got;
  std::thread thread;
};

// finish() returns only once the writer has ended: every line's `written`
// has run by then, none later, whether the lines were drained first (they
// then arrive whole, in order) or the deadline has passed already while the
// reader still takes bytes (the writer then drops what is left).
// (With the deadline passed, finish() used to leave the writer running, and
// the Output was destroyed under it.)
TEST(DevInvokeOutput, FinishReturnsOnlyOnceTheWriterHasEnded) {
  constexpr int kLines = 2000;
  const std::string text(3000, 'l');
  for (const bool deadline_passed : {true, false}) {
    SCOPED_TRACE(deadline_passed ? "deadline passed" : "drained first");
    Pipe out, err;
    ASSERT_TRUE(out.write && err.write);
    Reader reader(out.read.get());
    std::atomic<int> written = 0;
    std::atomic<bool> finished = false;
    std::atomic<int> written_after = 0;
    {
      Output output(out.write.get(), err.write.get());
      for (int i = 0; i < kLines; ++i) {
        output.put(Output::Stream::kOut, text, [&] {
          ++written;
          if (finished) ++written_after;
        });
      }
      if (!deadline_passed) {
        EXPECT_TRUE(output.drain(-1));
      }
      const auto now = std::chrono::steady_clock::now();
      const bool ended = output.finish(deadline_passed ? now - std::chrono::seconds(1) : now + std::chrono::minutes(5));
      finished = true;
      EXPECT_TRUE(ended);
      EXPECT_EQ(written, kLines);
    }
    out.write.reset();
    reader.thread.join();
    EXPECT_EQ(written_after, 0);
    if (!deadline_passed) {
      std::string want;
      for (int i = 0; i < kLines; ++i) want += text + "\n";
      EXPECT_TRUE(reader.got == want) << reader.got.size() << " bytes of " << want.size();
    }
  }
}

}  // namespace
