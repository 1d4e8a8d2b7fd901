/*
 * Turns each reply into one line of JSON, counts its bytes in the budget and queues it for output.
 * ticket() must come first: it opens the call that the line's completion callback later closes,
 * along with releasing the bytes. Lines with an id are queued directly, the others pass through a
 * map sorted by turn.
 */
#include "dev_invoke_answers.h"

#include <poll.h>

#include <utility>

namespace orvane::dev_invoke {

void CallsInFlight::begin() {
  std::lock_guard lock(mutex_);
  ++open_;
}

void CallsInFlight::end() {
  {
    std::lock_guard lock(mutex_);
    --open_;
  }
  ended_.signal();
}

bool CallsInFlight::wait_at_most(size_t most, int stop_fd) {
  for (;;) {
    // Cleared before the count is read, so an end() that comes after the check still wakes the
    // poll; clearing later could lose that signal.
    ended_.clear();
    {
      std::lock_guard lock(mutex_);
      if (open_ <= most) return true;
    }
    pollfd p[2] = {{stop_fd, POLLIN, 0}, {ended_.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) > 0 && p[0].revents != 0) return false;
  }
}

AnswerLines::Ticket AnswerLines::ticket(const Json* id) {
  calls_.begin();
  if (id != nullptr) return {*id, 0};
  std::lock_guard lock(mutex_);
  return {std::nullopt, next_turn_++};
}

void AnswerLines::answer(const Ticket& ticket, Reply reply) {
  Json line = Json::object();
  if (ticket.id) line["id"] = *ticket.id;
  if (reply) {
    line["ok"] = std::move(*reply);
  } else {
    line["error"] = std::move(reply.error());
  }
  std::string text = dump_line(line);
  line = nullptr;  // the result's copy goes before the line waits its turn
  const size_t bytes = text.size() + 1;
  // Must precede put(): the writer thread may run the callback at once, and it subtracts these
  // bytes again.
  budget_.answered(ticket.started, ticket.reservation, bytes);
  auto written = [&calls = calls_, &budget = budget_, bytes] {
    budget.written(bytes);
    calls.end();
  };
  if (ticket.id) {
    output_.put(Output::Stream::kOut, std::move(text), written);
    return;
  }
  {
    // Queuing never waits, so the lock is never held for long.
    std::lock_guard lock(mutex_);
    held_.emplace(ticket.turn, std::move(text));
    budget_.held(bytes);
    // If turns 1 and 2 are answered first, both stay here; the answer to turn 0 then releases 0, 1
    // and 2 in one pass.
    for (auto it = held_.begin(); it != held_.end() && it->first == written_; it = held_.erase(it), ++written_) {
      const size_t line_bytes = it->second.size() + 1;
      budget_.unheld(line_bytes);
      output_.put(Output::Stream::kOut, std::move(it->second), [&calls = calls_, &budget = budget_, line_bytes] {
        budget.written(line_bytes);
        calls.end();
      });
    }
  }
  // A line held for the turn of a call yet to start may let it start.
  budget_.start_what_fits();
}

std::string dump_line(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace orvane::dev_invoke
