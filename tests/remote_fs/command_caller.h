#pragma once
// Calls commands of the real command table the way the bridge does: through a
// Program's dispatcher (sync bodies on its serial worker, async ones on its
// task pool), waiting for the one answer. The Program is shut down (its
// threads joined) when the caller goes away.
#include <chrono>
#include <string>

#include "lib/headless_host.h"
#include "lib/program.h"
#include "support/dispatch_call.h"
#include "util/json.h"

namespace orvane::testing {

class CommandCaller {
 public:
  CommandCaller() : program_(host_) {}

  Reply call(const std::string& name, const Json& args) {
    if (auto r = dispatch_call(program_, name, args)) return std::move(*r);
    return std::unexpected("not handled: " + name);
  }

  // Stops and joins the program's threads, as the program does when it ends;
  // false when some thread outlived `bound`.
  bool shutdown(std::chrono::milliseconds bound) { return program_.shutdown(bound); }

  // The answer as text: the JSON result, or "error: " and the error text.
  std::string text(const std::string& name, const Json& args) {
    const Reply r = call(name, args);
    return r ? r->dump() : "error: " + r.error();
  }

 private:
  HeadlessHost host_;
  Program program_;
};

}  // namespace orvane::testing
