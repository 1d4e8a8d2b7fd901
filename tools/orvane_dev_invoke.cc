// orvane-dev-invoke: runs commands through the program's own dispatcher
// without any window.
//
//   orvane-dev-invoke COMMAND ['JSON-ARGS']
//       prints the JSON result and exits 0, or prints the error text and exits 1.
//   orvane-dev-invoke --stdin
//       one process for many calls (tunnels, terminals and the proxy stay
//       alive between them): reads {"cmd": NAME, "args": {...}} per line and
//       answers each with {"ok": RESULT} or {"error": TEXT}, one line each, in
//       order, until end of input.
//
// Every app-wide event emitted meanwhile goes to stderr as "event NAME JSON".
// A progress channel is passed as the text "__CHANNEL__:<id>" (for example
// "onEvent": "__CHANNEL__:1"); each record a command sends on it goes to stderr
// as it is sent, before the reply, as one line
//   event channel {"window":"main","id":<id>,"message":<record>}
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>

#include "core/app_data_dir.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "util/fd_lines.h"
#include "util/json_repeated_keys.h"

namespace {

using orvane::Json;
using orvane::Reply;

std::mutex g_output_mutex;

Reply invoke(orvane::Dispatcher& dispatcher, const std::string& name, orvane::Payload payload) {
  std::promise<Reply> promise;
  auto future = promise.get_future();
  orvane::Call call;
  call.name = name;
  call.payload = std::move(payload);
  call.respond = [&promise](Reply r) { promise.set_value(std::move(r)); };
  if (!dispatcher.dispatch_command(std::move(call))) {
    return std::unexpected("Command " + name + " not found");
  }
  return future.get();
}

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

int run_stdin(orvane::Dispatcher& dispatcher) {
  // Read in blocks: a paste into a terminal comes as one line of several MiB.
  orvane::FdLineReader input(STDIN_FILENO);
  while (const auto next = input.next()) {
    const std::string& line = *next;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Json answer = Json::object();
    // Read as the bridge reads a page's call: a repeated key kept, for the
    // records among the arguments to refuse; nested too deep, refused.
    const auto request = orvane::parse_json_keeping_repeated_keys(line);
    const Json* cmd = request ? orvane::last_member(*request, "cmd") : nullptr;
    if (!request && request.error().too_deep) {
      answer["error"] = request.error().message;
    } else if (cmd == nullptr || !cmd->is_string()) {
      answer["error"] = "request must be a JSON object with a text \"cmd\"";
    } else {
      const Json* args = orvane::last_member(*request, "args");
      Reply r = invoke(dispatcher, cmd->get<std::string>(), args != nullptr ? *args : Json::object());
      if (r) {
        answer["ok"] = *r;
      } else {
        answer["error"] = r.error();
      }
    }
    std::lock_guard lock(g_output_mutex);
    std::cout << dump(answer) << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::cerr << "usage: orvane-dev-invoke COMMAND ['JSON-ARGS']\n       orvane-dev-invoke --stdin\n";
    return 2;
  }
  // Same app data directory as the desktop program after its set-up.
  if (auto dir = orvane::framework_app_data_dir()) orvane::fix_app_data_dir(*dir);

  orvane::HeadlessHost host;
  host.on_event = [](const orvane::HeadlessHost::Event& e) {
    std::lock_guard lock(g_output_mutex);
    std::cerr << "event " << e.name << " " << dump(e.payload) << std::endl;
  };
  host.on_exit = [](int code) { std::exit(code); };
  // Terminals, tunnels and background work end (stopped, then joined) before
  // the host and the state they use go away; what does not end in time is
  // left running while the process ends at once.
  auto program = std::make_unique<orvane::Program>(host);
  auto finish = [&program](int status) {
    std::cout.flush();
    std::cerr.flush();
    if (!program->shutdown()) _exit(status);
    program.reset();
    return status;
  };

  if (std::string(argv[1]) == "--stdin") return finish(run_stdin(program->dispatcher()));

  const std::string name = argv[1];
  Json args = Json::object();
  if (argc >= 3) {
    auto parsed = orvane::parse_json_keeping_repeated_keys(argv[2]);
    if (!parsed) {
      std::cerr << (parsed.error().too_deep ? "JSON-ARGS: " + parsed.error().message : "JSON-ARGS is not valid JSON")
                << "\n";
      return 2;
    }
    args = std::move(*parsed);
  }
  Reply r = invoke(program->dispatcher(), name, args);
  {
    std::lock_guard lock(g_output_mutex);
    std::cout << (r ? dump(*r) : r.error()) << std::endl;
  }
  return finish(r ? 0 : 1);
}
