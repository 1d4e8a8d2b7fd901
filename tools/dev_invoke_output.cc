#include "dev_invoke_output.h"

#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/poll_timeout.h"

namespace orvane::dev_invoke {
namespace {

using namespace std::chrono_literals;

// After finish's deadline, how long the writer may take to see it: it is
// then in one write at most, which a pipe or a socket never waits in.
constexpr auto kGiveUpGrace = 200ms;

// A pipe or a socket, which a write can be told not to wait on without
// making the descriptor non-blocking for the caller's other processes.
bool writable_without_waiting(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// One write that takes what the stream has room for now and never waits
// (EAGAIN instead). The system call itself: glibc's pwritev2 passes the
// offset -1 ("none") so that a pipe refuses it as a seek.
ssize_t write_no_wait(int fd, const char* data, size_t size) {
  iovec v{const_cast<char*>(data), size};
  return ::syscall(SYS_pwritev2, fd, &v, 1, -1L, -1L, RWF_NOWAIT);
}

}  // namespace

Output::Output(int out_fd, int err_fd) : fds_{out_fd, err_fd}, maker_(std::this_thread::get_id()) {
  no_wait_[0] = writable_without_waiting(out_fd);
  no_wait_[1] = writable_without_waiting(err_fd);
  writer_ = std::thread([this] { loop(); });
}

Output::~Output() {
  // Once finish() has given up on the writer, it is still joined here, the
  // only safe end left; the tool ends the process before it comes to that.
  if (writer_.joinable() && !finish(std::chrono::steady_clock::time_point::max())) writer_.join();
}

void Output::put(Stream stream, std::string text, std::function<void()> written) {
  text += '\n';
  {
    std::lock_guard lock(mutex_);
    if (!finishing_) {
      queued_bytes_ += text.size();
      lines_.push_back({stream, std::move(text), std::move(written)});
      queued_.notify_one();
      return;
    }
  }
  if (written) written();
}

void Output::put_when_room(Stream stream, std::string text) {
  if (std::this_thread::get_id() != maker_) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return waiting_stopped_ || finishing_ || queued_bytes_ < kMaxQueuedBytes; });
  }
  put(stream, std::move(text));
}

void Output::stop_waiting() {
  std::lock_guard lock(mutex_);
  waiting_stopped_ = true;
  room_.notify_all();
}

bool Output::drain(int stop_fd) {
  for (;;) {
    drained_.clear();
    {
      std::lock_guard lock(mutex_);
      if (lines_.empty() && !writing_) return true;
    }
    pollfd p[2] = {{stop_fd, POLLIN, 0}, {drained_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) > 0 && p[0].revents != 0) return false;
  }
}

bool Output::wait_below(size_t bytes, int stop_fd) {
  for (;;) {
    shrunk_.clear();
    {
      std::lock_guard lock(mutex_);
      waiting_below_ = 0;
      if (queued_bytes_ < bytes) return true;
      waiting_below_ = bytes;
    }
    pollfd p[2] = {{stop_fd, POLLIN, 0}, {shrunk_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) > 0 && p[0].revents != 0) {
      std::lock_guard lock(mutex_);
      waiting_below_ = 0;
      return false;
    }
  }
}

bool Output::finish(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    queued_.notify_all();
    room_.notify_all();
  }
  finish_wake_.signal();
  auto wait_ended = [this](std::chrono::steady_clock::time_point until) {
    for (;;) {
      pollfd p{ended_.fd(), POLLIN, 0};
      const int ready = ::poll(&p, 1, poll_timeout_ms(until));
      if (ready > 0) return true;
      if (ready == 0) return false;
    }
  };
  if (!wait_ended(deadline)) {
    // A stream that still takes bytes, slowly: the rest is dropped.
    {
      std::lock_guard lock(mutex_);
      giving_up_ = true;
    }
    if (!wait_ended(std::chrono::steady_clock::now() + kGiveUpGrace)) return false;
  }
  writer_.join();
  return true;
}

void Output::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return finishing_ || !lines_.empty(); });
    // Finishing, nothing left: lines queued from now on are dropped at once.
    if (lines_.empty()) break;
    Line line = std::move(lines_.front());
    lines_.pop_front();
    queued_bytes_ -= line.text.size();
    writing_ = true;
    room_.notify_all();
    if (waiting_below_ != 0 && queued_bytes_ < waiting_below_) shrunk_.signal();
    const bool giving_up = giving_up_;
    lock.unlock();
    if (!giving_up) write_line(line);
    if (line.written) line.written();
    line = {};
    lock.lock();
    writing_ = false;
    if (lines_.empty()) drained_.signal();
  }
  ended_.signal();
}

void Output::write_line(Line& line) {
  const int stream = line.stream == Stream::kOut ? 0 : 1;
  const int out = fd(line.stream);
  bool& stuck = stuck_[stream];
  if (out < 0) return;  // not wanted
  // Nothing more can go out on this stream: a failure, not a stream that
  // is merely slow at the end.
  auto fail = [&](int error) {
    stuck = true;
    if (line.stream == Stream::kOut && out_error_.load() == 0) {
      out_error_ = error;
      failed_.signal();
    }
  };
  size_t offset = 0;
  while (offset < line.text.size() && !stuck) {
    bool finishing;
    {
      std::lock_guard lock(mutex_);
      finishing = finishing_;
      if (giving_up_) return;
    }
    pollfd p[2] = {{out, POLLOUT, 0}, {finish_wake_.fd(), POLLIN, 0}};
    const int ready = ::poll(p, 2, finishing ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      fail(errno);
      break;
    }
    if ((p[0].revents & POLLNVAL) != 0) {
      fail(EBADF);
      break;
    }
    if ((p[0].revents & (POLLERR | POLLHUP)) != 0) {
      fail(EPIPE);  // its reader is gone
      break;
    }
    if ((p[0].revents & POLLOUT) != 0) {
      // At most PIPE_BUF: a pipe that has room for any takes that much whole.
      const size_t size = std::min<size_t>(line.text.size() - offset, PIPE_BUF);
      const char* data = line.text.data() + offset;
      ssize_t n = no_wait_[stream] ? write_no_wait(out, data, size) : ::write(out, data, size);
      if (n < 0 && errno == EOPNOTSUPP && no_wait_[stream]) {
        no_wait_[stream] = false;  // a kernel without it: poll's word is trusted
        continue;
      }
      if (n > 0) {
        offset += static_cast<size_t>(n);
      } else if (n == 0) {
        fail(EIO);  // a stream that takes no bytes although poll said it would
      } else if (errno != EINTR && errno != EAGAIN) {
        fail(errno);  // a closed reader (SIGPIPE is ignored), a full disk, /dev/full
      }
      continue;
    }
    if (finishing) {
      stuck = true;  // takes nothing now: dropped, never waited for
      break;
    }
    if (p[1].revents != 0) finish_wake_.clear();  // finishing: look again without waiting
  }
}

}  // namespace orvane::dev_invoke
