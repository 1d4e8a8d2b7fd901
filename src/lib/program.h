#pragma once
// The program's one managed state, its command table and the dispatcher over
// them, in the order they must go away: `shutdown` (also run by the
// destructor) stops terminals, tunnels and other long-lived threads and joins
// every worker within a bound before any of them is destroyed. The Host
// passed in must outlive the Program.
#include <chrono>

#include "core/command.h"
#include "core/desktop_state.h"
#include "lib/dispatcher.h"

namespace orvane {

class Program {
 public:
  explicit Program(Host& host);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  DesktopState& state() { return state_; }
  Dispatcher& dispatcher() { return dispatcher_; }

  // Stops and joins every thread of the state. False when some thread was
  // still running after `bound`: the caller must then end the process
  // without destroying the Program or the Host (that thread may use them).
  bool shutdown(std::chrono::milliseconds bound = kShutdownBound);

  static constexpr std::chrono::milliseconds kShutdownBound{5000};

 private:
  DesktopState state_;
  CommandTable table_;
  Dispatcher dispatcher_;
  bool shut_down_ = false;
};

}  // namespace orvane
