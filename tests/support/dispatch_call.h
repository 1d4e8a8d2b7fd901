#pragma once
// Calls one command of a Program's real command table the way the bridge
// does (sync bodies on its serial worker, async ones on its task pool) and
// waits for its one answer, or leaves it in flight and notes the order in
// which calls answer.
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/command.h"
#include "lib/program.h"
#include "util/json.h"

namespace orvane::testing {

// The command's reply; nullopt when the dispatcher has no such command (no
// answer will ever come then).
inline std::optional<Reply> dispatch_call(Program& program, const std::string& name, const Json& args) {
  std::promise<Reply> answer;
  auto f = answer.get_future();
  Call c;
  c.name = name;
  c.payload = args;
  c.respond = [&answer](Reply r) { answer.set_value(std::move(r)); };
  if (!program.dispatcher().dispatch_command(std::move(c))) return std::nullopt;
  return f.get();
}

// The names of calls in the order their answers came; safe from any thread.
class AnswerOrder {
 public:
  void add(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

// Dispatches a call and returns at once; the future gets its answer, and
// `order` (which must outlive the answer), when given, its name when it
// answers. A command the dispatcher does not have answers "no such command".
inline std::future<Reply> dispatch_in_flight(Program& program, const std::string& name, const Json& args,
                                            AnswerOrder* order = nullptr) {
  auto answer = std::make_shared<std::promise<Reply>>();
  auto f = answer->get_future();
  Call c;
  c.name = name;
  c.payload = args;
  c.respond = [answer, name, order](Reply r) {
    if (order != nullptr) order->add(name);
    answer->set_value(std::move(r));
  };
  if (!program.dispatcher().dispatch_command(std::move(c))) {
    answer->set_value(std::unexpected(std::string("no such command")));
  }
  return f;
}

inline std::future<Reply> dispatch_in_flight(Program& program, const std::string& name, const Json& args,
                                            AnswerOrder& order) {
  return dispatch_in_flight(program, name, args, &order);
}

}  // namespace orvane::testing
