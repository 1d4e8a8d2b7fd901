#pragma once
// The answers of orvane-dev-invoke --stdin and the calls still owed one.
//
// A request counts as open from the moment it is read until its answer line
// has been written (or dropped at a stop), not just until its call ends: the
// reader stops reading while too many are open, so a caller that sends a
// batch of any size, or stops reading the answers, holds the tool's reading
// up instead of overflowing the program's queues or its memory.
//
// Every answer line also counts in the CallBudget until it is written.
//
// Threads: the main thread reads requests (ticket, begin, the waits); any
// thread ends a call (answer); the output's writer thread ends the count.
// No lock here is held while a thread waits for anything but that lock.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/command.h"
#include "dev_invoke_budget.h"
#include "dev_invoke_output.h"
#include "util/json.h"
#include "util/wake_fd.h"

namespace orvane::dev_invoke {

class CallsInFlight {
 public:
  void begin();
  void end();
  // Waits until at most `most` are open (true), or `stop_fd` is readable
  // (false).
  bool wait_at_most(size_t most, int stop_fd);

 private:
  std::mutex mutex_;
  size_t open_ = 0;  // guarded by mutex_
  WakeFd ended_;
};

// An answer to a request with an "id" goes out as soon as it is given, with
// that id; one to a request without an "id" waits for the answers of the
// requests without one read before it, so a caller that pairs answers with
// requests by their order still can.
class AnswerLines {
 public:
  struct Ticket {
    std::optional<Json> id;
    uint64_t turn = 0;  // among the requests without an id
    // A call the budget started, and what it reserved (CallBudget::answered).
    bool started = false;
    size_t reservation = 0;
  };

  AnswerLines(Output& output, CallsInFlight& calls, CallBudget& budget)
      : output_(output), calls_(calls), budget_(budget) {}

  // For a request read now, open from now on; `id` is its "id" member, or
  // nullptr. Main thread.
  Ticket ticket(const Json* id);
  // Queues the ticket's answer line. Once per ticket, any thread.
  void answer(const Ticket& ticket, Reply reply);

 private:
  Output& output_;
  CallsInFlight& calls_;
  CallBudget& budget_;
  std::mutex mutex_;
  uint64_t next_turn_ = 0;                // guarded by mutex_
  uint64_t written_ = 0;                  // turns queued for writing so far; guarded by mutex_
  std::map<uint64_t, std::string> held_;  // answers waiting for their turn; guarded by mutex_
};

// A JSON value as one line of text; invalid UTF-8 is replaced.
std::string dump_line(const Json& j);

}  // namespace orvane::dev_invoke
