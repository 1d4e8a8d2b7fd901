#pragma once
// The bytes the calls of orvane-dev-invoke --stdin may hold at once, and the
// calls that wait for room before they start.
//
// A call's answer is known only once it ends, so a call that may answer
// much, an asynchronous one (reads, listings, transfers, HTTP), reserves
// before it starts what its request says it may answer (reservation()), its
// request included; once it answers, its answer line's real size takes the
// reservation's place until the line is written or dropped. Every other
// answer line counts the same way until written. Such a call starts only
// while what is counted leaves room for its reservation (or nothing is
// counted but answer lines held back for the turn of a call that has not
// started: one larger than the whole bound then runs alone, and the call
// those lines wait for is never kept from starting by them), and while
// fewer than kMaxRunning such calls run; until then it waits here,
// parsed, and the calls start in the order they came. So whatever a caller
// sends, and whether or not it reads the answers, the calls hold about
// kMaxBytes (and each running call at most its own answer beyond its
// reservation), and the task threads they run on stay few.
//
// The short calls (synchronous ones: terminal keys, stops, cancels, the
// log, the credential store) never wait here: a stop or a cancel reaches a
// call under way however many long ones wait. They run one after another
// and answer little; their answers count once given.
//
// Threads: the main thread submits and waits; whichever thread answers a
// call or writes a line releases its bytes, and then starts what now fits:
// one thread at a time starts calls, in order, never holding the lock while
// it does (a start may answer at once, on the same thread).
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "util/json.h"
#include "util/wake_fd.h"

namespace orvane::dev_invoke {

class CallBudget {
 public:
  // What the calls may hold at once, counted as said above.
  static constexpr size_t kMaxBytes = 64u << 20;
  // Asynchronous calls running at once; each takes a thread of the task
  // pool and, for a remote file job, one more of its own.
  static constexpr size_t kMaxRunning = 16;
  // What a call whose request names no size reserves: a 2 MiB text file as
  // JSON, or a listing of some 15,000 entries, with its copies.
  static constexpr size_t kDefaultAnswerBytes = 4u << 20;
  // The reader waits while the requests waiting here hold this much.
  static constexpr size_t kMaxWaitingBytes = 16u << 20;

  // What a call whose request line is `request_bytes` long and whose
  // arguments are `args` reserves: four times its "maxBytes" when it has
  // one (the bytes read, their base64 text, that text in the answer and in
  // the answer's line), else kDefaultAnswerBytes; the request on top.
  static size_t reservation(const Json& args, size_t request_bytes);

  // Runs start(true) once `reservation` fits, after every call submitted
  // before it; start(false) instead when close() comes first. The caller
  // answers the call then, and the call counts as running until answered()
  // with `started` true. `request_bytes`: what the waiting request holds.
  void submit(size_t reservation, size_t request_bytes, std::function<void(bool run)> start);

  // A call answered with a line of `line_bytes`: counted until written().
  // `started` for a call that submit() ran; its reservation then gives way
  // to the line.
  void answered(bool started, size_t reservation, size_t line_bytes);
  // A line answered() counted was written or dropped.
  void written(size_t line_bytes);
  // Lines answered() counted wait for the turn of an earlier request
  // (`bytes` more of them), or no longer do (`bytes` fewer): they can go
  // out only once the requests before them are answered. Never starts a
  // call (it may be called under a lock that a start takes): the caller
  // then calls start_what_fits().
  void held(size_t bytes);
  void unheld(size_t bytes);
  // Starts the waiting calls that fit, unless another thread is at it (it
  // then looks again before it stops).
  void start_what_fits();

  // Waits until the requests waiting to start hold fewer than `bytes`
  // (true), or `stop_fd` is readable (false). The main thread.
  bool wait_waiting_below(size_t bytes, int stop_fd);

  // Starts nothing more: each call still waiting gets start(false), here.
  void close();

  // For tests and diagnostics: bytes counted now, and the most ever; calls
  // running now, and the most ever.
  size_t counted() const;
  size_t peak_counted() const;
  size_t running() const;
  size_t peak_running() const;

 private:
  struct Waiting {
    size_t reservation;
    size_t request_bytes;
    std::function<void(bool)> start;
  };

  bool fits_locked(size_t reservation) const;

  mutable std::mutex mutex_;
  std::deque<Waiting> waiting_;  // guarded by mutex_
  size_t waiting_bytes_ = 0;     // guarded by mutex_
  size_t counted_ = 0;           // guarded by mutex_
  size_t held_ = 0;              // of counted_, lines waiting for an earlier turn; guarded by mutex_
  size_t peak_counted_ = 0;      // guarded by mutex_
  size_t running_ = 0;           // guarded by mutex_
  size_t peak_running_ = 0;      // guarded by mutex_
  bool starting_ = false;        // a thread is in start_what_fits; guarded by mutex_
  bool look_again_ = false;      // room was made meanwhile; guarded by mutex_
  bool closed_ = false;          // guarded by mutex_
  WakeFd shrunk_;                // a waiting request started or was dropped
};

}  // namespace orvane::dev_invoke
