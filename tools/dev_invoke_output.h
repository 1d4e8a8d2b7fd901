#pragma once
// orvane-dev-invoke's output: answer lines to stdout, events to stderr,
// written by a thread of their own in the order they were queued, each line
// whole, one at a time.
//
// Threads: any thread queues lines; only the writer thread writes. It waits
// in poll() for a stream to take bytes and then hands it at most PIPE_BUF
// bytes; a pipe or a socket it writes without waiting (another process may
// fill the same pipe between the poll and the write), so finish() always
// reaches it. The queue's lock is never held during a write, so no thread
// that queues (least of all the one that reads the stop signals) ever waits
// behind a caller that does not read its output. Queuing an answer never
// waits; the calls open bound how many wait here (see orvane_dev_invoke.cc).
// Queuing an event waits for room instead, as a blocking write did, so a
// terminal that prints faster than the caller reads is held up rather than
// filling memory, until stop_waiting(); the thread that made the Output
// never waits.
//
// A stdout that can take nothing more (its reader gone, a write error other
// than a full pipe: a full disk, /dev/full) has failed: its lines are dropped
// from then on and failed_fd() becomes readable for good, so the tool stops
// reading requests and ends non-zero, as cat or head do. A stderr that fails
// only drops its lines: it is where the tool would say why.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <unistd.h>

#include "util/wake_fd.h"

namespace orvane::dev_invoke {

class Output {
 public:
  enum class Stream { kOut, kErr };

  // Events wait while the lines queued hold this many bytes or more.
  static constexpr size_t kMaxQueuedBytes = 1 << 20;
  // The reader of requests waits while the lines queued hold this many bytes
  // or more (wait_below): above the largest answer a call gives (a 4 MiB
  // read as base64), so answers go on flowing while one waits.
  static constexpr size_t kMaxQueuedAnswerBytes = 16 << 20;

  // Starts the writer thread, which writes kOut to `out_fd` and kErr to
  // `err_fd` (the caller's, left open); -1 drops that stream's lines, as
  // written, for an output the caller closed.
  explicit Output(int out_fd = STDOUT_FILENO, int err_fd = STDERR_FILENO);
  // Ends the writer as finish() does, waiting until it has.
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Queues `text` and a line break for `stream`; never waits. `written`,
  // when given, runs on the writer thread once the line is written or
  // dropped.
  void put(Stream stream, std::string text, std::function<void()> written = {});
  // Queues `text` and a line break for `stream`; on threads other than the
  // Output's maker, waits first while the queue is full, until
  // stop_waiting().
  void put_when_room(Stream stream, std::string text);

  // Readable from the moment stdout failed, for good; -1 never.
  int failed_fd() const { return failed_.fd(); }
  // The errno of stdout's failure (EPIPE for a reader that left), 0 while
  // it has not failed. Any thread.
  int out_error() const { return out_error_.load(); }

  // From now on no thread waits for room. For the shutdown, which must not
  // wait for a caller that does not read.
  void stop_waiting();

  // Waits until every line queued so far is written (true), or `stop_fd` is
  // readable (false). The maker's thread.
  bool drain(int stop_fd);
  // Waits until the lines queued hold fewer than `bytes` (true), or
  // `stop_fd` is readable (false). The maker's thread.
  bool wait_below(size_t bytes, int stop_fd);

  // Writes what each stream takes without waiting, drops the rest (a stream
  // that takes nothing loses its lines from then on, even a line begun) and
  // ends the writer thread; at `deadline` the writer drops whatever is left.
  // True once the writer has ended; false if it is still in a write a short
  // grace after the deadline (a terminal that holds its output): the caller
  // must then end the process without destroying what the writer uses. The
  // maker's thread; lines queued later are dropped.
  bool finish(std::chrono::steady_clock::time_point deadline);

 private:
  struct Line {
    Stream stream;
    std::string text;
    std::function<void()> written;
  };

  void loop();
  // Writes `line` whole, or drops the rest of it once finishing and its
  // stream takes nothing.
  void write_line(Line& line);

  int fd(Stream stream) const { return fds_[stream == Stream::kOut ? 0 : 1]; }

  int fds_[2];
  std::thread::id maker_;
  std::mutex mutex_;
  std::condition_variable queued_;  // a line was queued, or finishing began
  std::condition_variable room_;    // the queue shrank, or waiting stopped
  std::deque<Line> lines_;          // guarded by mutex_
  size_t queued_bytes_ = 0;         // guarded by mutex_
  bool writing_ = false;            // a line is out of the queue, not written yet; guarded by mutex_
  bool waiting_stopped_ = false;    // guarded by mutex_
  bool finishing_ = false;          // guarded by mutex_
  bool giving_up_ = false;          // past finish's deadline: drop everything; guarded by mutex_
  size_t waiting_below_ = 0;        // wait_below's bytes while it waits, else 0; guarded by mutex_
  bool stuck_[2] = {false, false};  // per stream: takes nothing more (failed, or while finishing); writer thread only
  bool no_wait_[2] = {false, false};  // per stream: a pipe or socket, written without waiting; writer thread only
  WakeFd finish_wake_;              // ends the writer's wait for a stream
  WakeFd drained_;                  // the queue became empty with nothing being written
  WakeFd shrunk_;                   // the queue fell below waiting_below_
  WakeFd ended_;                    // the writer thread has ended
  WakeFd failed_;                   // stdout failed; never cleared
  std::atomic<int> out_error_ = 0;  // stdout's failure; set once, by the writer thread
  std::thread writer_;
};

}  // namespace orvane::dev_invoke
