#include "dev_invoke_output.h"

#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/poll_timeout.h"

namespace orvane::dev_invoke {
namespace {

int stream_fd(Output::Stream stream) { return stream == Output::Stream::kOut ? STDOUT_FILENO : STDERR_FILENO; }

}  // namespace

Output::Output() : maker_(std::this_thread::get_id()), writer_([this] { loop(); }) {}

Output::~Output() {
  if (writer_.joinable()) finish(std::chrono::steady_clock::time_point::max());
}

void Output::put(Stream stream, std::string text, std::function<void()> written) {
  text += '\n';
  {
    std::lock_guard lock(mutex_);
    if (!finishing_) {
      queued_bytes_ += text.size();
      lines_.push_back({stream_fd(stream), std::move(text), std::move(written)});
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

void Output::finish(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    finishing_ = true;
    queued_.notify_all();
    room_.notify_all();
  }
  finish_wake_.signal();
  for (;;) {
    pollfd p{ended_.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, poll_timeout_ms(deadline));
    if (ready > 0) {
      writer_.join();
      return;
    }
    if (ready == 0) break;
  }
  // A stream that neither takes bytes nor says so in time: the process ends
  // without its lines.
  writer_.detach();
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
    lock.unlock();
    write_line(line);
    if (line.written) line.written();
    line = {};
    lock.lock();
    writing_ = false;
    if (lines_.empty()) drained_.signal();
  }
  ended_.signal();
}

void Output::write_line(Line& line) {
  bool& stuck = stuck_[line.fd == STDOUT_FILENO ? 0 : 1];
  size_t offset = 0;
  while (offset < line.text.size() && !stuck) {
    bool finishing;
    {
      std::lock_guard lock(mutex_);
      finishing = finishing_;
    }
    pollfd p[2] = {{line.fd, POLLOUT, 0}, {finish_wake_.fd(), POLLIN, 0}};
    const int ready = ::poll(p, 2, finishing ? 0 : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      stuck = true;  // its reader is gone: nothing more can go out on this stream
      break;
    }
    if ((p[0].revents & POLLOUT) != 0) {
      // At most PIPE_BUF: a pipe that has room for any takes that much whole.
      const size_t size = std::min<size_t>(line.text.size() - offset, PIPE_BUF);
      const ssize_t n = ::write(line.fd, line.text.data() + offset, size);
      if (n > 0) {
        offset += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        stuck = true;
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
