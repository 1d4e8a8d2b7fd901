// orvane-dev-invoke: runs commands through the program's own dispatcher
// without any window.
//
//   orvane-dev-invoke COMMAND ['JSON-ARGS']
//       prints the JSON result and exits 0, or prints the error text and exits 1.
//   orvane-dev-invoke --stdin
//       one process for many calls (tunnels, terminals and the proxy stay
//       alive between them): reads {"cmd": NAME, "args": {...}} per line, with
//       an optional "id" (any JSON value), and answers each with one line,
//       {"ok": RESULT} or {"error": TEXT}. It reads on while calls run, so a
//       stop or a cancel reaches a call that is still under way, and hands
//       each request to the program as it reads it, as the window hands on a
//       page's calls: synchronous commands run one after another in the
//       order of their lines. A request with an "id" is answered as soon as
//       its call ends, with that "id" in front ({"id": ID, "ok": RESULT});
//       requests without one are answered in the order of their lines, each
//       once those before it are.
//       At the end of its input the tool waits for the answers of the calls
//       still under way, then shuts the program down and exits 0; if reading
//       the input fails, it does the same, says so on stderr and exits 1.
//
// It reads no further while 1,024 requests are open (an answer not written
// yet counts) or while the lines waiting to be written hold 16 MiB, so a
// piped batch of any size is answered as if its lines came one by one, and a
// caller that stops reading the answers stops the reading instead of filling
// the program's queues or the tool's memory. A line longer than 32 MiB is
// answered with an error and read past without being kept.
//
// A descriptor 0-2 that the caller closed stays useless (it points at
// /dev/null, so nothing the tool opens takes its number): a closed input
// fails to be read, a closed output drops what is written to it. SIGPIPE is
// ignored: an output whose reader has gone drops its lines, and the tool
// shuts the program down as usual.
//
// SIGTERM, SIGINT or SIGHUP shuts the program down at once, as closing the
// window does: calls under way are cancelled and answered, downloads remove
// their partial files, terminals and tunnels are stopped; answers and events
// the caller does not take at once are dropped, never waited for; the tool
// then ends by that signal, within the program's 5 s shutdown bound.
//
// Every app-wide event emitted meanwhile goes to stderr as "event NAME JSON".
// A progress channel is passed as the text "__CHANNEL__:<id>" (for example
// "onEvent": "__CHANNEL__:1"); each record a command sends on it goes to stderr
// as it is sent, before the reply, as one line
//   event channel {"window":"main","id":<id>,"message":<record>}
//
// Threads: the main thread reads the input and the stop signals (from a
// signalfd, the signals blocked in every thread), hands each request to the
// dispatcher and waits; it never writes output nor waits for a lock that a
// writer holds. Whichever thread ends a call queues its answer; one writer
// thread writes answers and events, each whole, one at a time
// (dev_invoke_output.h).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "core/app_data_dir.h"
#include "dev_invoke_answers.h"
#include "dev_invoke_output.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "util/fd_lines.h"
#include "util/json_repeated_keys.h"
#include "util/standard_fds.h"
#include "util/stop_signals.h"

namespace {

using orvane::Json;
using orvane::Reply;
using orvane::dev_invoke::AnswerLines;
using orvane::dev_invoke::CallsInFlight;
using orvane::dev_invoke::Output;

// Requests open at most before the reader waits: far below what the
// program's command queues take (Workers::kMaxQueuedJobs), which also hold
// the jobs the calls post themselves, and far above what a caller keeps
// under way while it waits for a stop or a cancel to get through.
constexpr size_t kMaxOpenRequests = 1024;

// The longest request line read: far above any call's arguments (a terminal
// paste or a file's text of a few MiB, base64 or JSON escapes included),
// far below what would strain the machine's memory.
constexpr size_t kMaxLineBytes = 32u << 20;
constexpr char kLineTooLong[] = "request line longer than 32 MiB (33554432 bytes): skipped";

// Hands one call to the dispatcher; `answer` runs once, on the thread that
// ends the call (here, for a name the table does not know).
void dispatch(orvane::Dispatcher& dispatcher, std::string name, Json args, std::function<void(Reply)> answer) {
  orvane::Call call;
  call.name = name;
  call.payload = std::move(args);
  call.respond = answer;
  if (!dispatcher.dispatch_command(std::move(call))) answer(std::unexpected("Command " + name + " not found"));
}

// One line of --stdin, read as the bridge reads a page's call: a repeated key
// kept, for the records among the arguments to refuse; nested too deep,
// refused.
void handle_request(const std::string& line, orvane::Dispatcher& dispatcher, AnswerLines& answers) {
  auto request = orvane::parse_json_keeping_repeated_keys(line);
  const auto ticket = answers.ticket(request ? orvane::last_member(*request, "id") : nullptr);
  const Json* cmd = request ? orvane::last_member(*request, "cmd") : nullptr;
  if (!request && request.error().too_deep) {
    answers.answer(ticket, std::unexpected(request.error().message));
    return;
  }
  if (cmd == nullptr || !cmd->is_string()) {
    answers.answer(ticket, std::unexpected("request must be a JSON object with a text \"cmd\""));
    return;
  }
  // The arguments move into the call: a paste is megabytes long.
  Json* args = orvane::last_member(*request, "args");
  dispatch(dispatcher, cmd->get<std::string>(), args != nullptr ? std::move(*args) : Json::object(),
           [&answers, ticket](Reply r) { answers.answer(ticket, std::move(r)); });
}

// Reads and hands on requests until the input ends or fails, then waits for
// the answers still due; a stop signal ends both at once. The exit status.
int run_stdin(orvane::Dispatcher& dispatcher, Output& output, AnswerLines& answers, CallsInFlight& calls,
              orvane::StopSignalReader& signals) {
  // Read in blocks: a paste into a terminal comes as one line of several MiB.
  orvane::FdLineReader input(STDIN_FILENO, signals.fd(), kMaxLineBytes);
  while (signals.received() == 0 && calls.wait_at_most(kMaxOpenRequests - 1, signals.fd()) &&
         output.wait_below(Output::kMaxQueuedAnswerBytes, signals.fd())) {
    const auto line = input.next();
    if (!line) break;
    if (input.too_long()) {
      answers.answer(answers.ticket(nullptr), std::unexpected(kLineTooLong));
      continue;
    }
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    handle_request(*line, dispatcher, answers);
  }
  // A caller that closes the input after its last request still expects
  // the answers.
  if (signals.received() == 0) calls.wait_at_most(0, signals.fd());
  if (input.error() != 0) {
    output.put(Output::Stream::kErr,
               std::string("orvane-dev-invoke: reading the input failed: ") + std::strerror(input.error()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  orvane::hold_closed_standard_fds();  // before anything opens a descriptor
  ::signal(SIGPIPE, SIG_IGN);          // the processes the program starts get it back at its default
  orvane::StopSignalReader signals;    // before any thread starts
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::cerr << "usage: orvane-dev-invoke COMMAND ['JSON-ARGS']\n       orvane-dev-invoke --stdin\n";
    return 2;
  }
  const bool from_stdin = std::string(argv[1]) == "--stdin";
  Json args = Json::object();
  if (!from_stdin && argc >= 3) {
    auto parsed = orvane::parse_json_keeping_repeated_keys(argv[2]);
    if (!parsed) {
      std::cerr << (parsed.error().too_deep ? "JSON-ARGS: " + parsed.error().message : "JSON-ARGS is not valid JSON")
                << "\n";
      return 2;
    }
    args = std::move(*parsed);
  }
  // Same app data directory as the desktop program after its set-up.
  if (auto dir = orvane::framework_app_data_dir()) orvane::fix_app_data_dir(*dir);

  // What the calls answer into outlives the program, whose shutdown answers
  // the calls still under way.
  Output output;
  CallsInFlight calls;
  AnswerLines answers(output, calls);
  orvane::HeadlessHost host;
  host.record_events = false;  // each goes to stderr, and the tool may live long
  host.on_event = [&output](const orvane::HeadlessHost::Event& e) {
    output.put_when_room(Output::Stream::kErr, "event " + e.name + " " + orvane::dev_invoke::dump_line(e.payload));
  };
  host.on_exit = [](int code) { std::exit(code); };
  // Terminals, tunnels and background work end (stopped, then joined) before
  // the host and the state they use go away; what does not end in time is
  // left running while the process ends at once. Nothing the shutdown does
  // waits for the caller to read; after a stop signal, or with work left
  // running (which may go on writing), neither does the end.
  auto program = std::make_unique<orvane::Program>(host);
  auto finish = [&](int status) {
    const auto bound = orvane::Program::kShutdownBound;
    auto deadline = std::chrono::steady_clock::now() + bound;
    output.stop_waiting();
    const bool joined = program->shutdown();
    if (joined) program.reset();
    if (joined && signals.received() == 0 && !output.drain(signals.fd())) {
      deadline = std::chrono::steady_clock::now() + bound;
    }
    const bool ended = output.finish(deadline);
    if (const int sig = signals.received()) orvane::end_by_signal(sig);
    // Work or a writer still running uses what main's return would destroy.
    if (!joined || !ended) _exit(status);
    return status;
  };

  if (from_stdin) return finish(run_stdin(program->dispatcher(), output, answers, calls, signals));

  std::atomic<int> status = 1;
  calls.begin();
  dispatch(program->dispatcher(), argv[1], std::move(args), [&output, &calls, &status](Reply r) {
    status = r ? 0 : 1;
    output.put(Output::Stream::kOut, r ? orvane::dev_invoke::dump_line(*r) : r.error(), [&calls] { calls.end(); });
  });
  calls.wait_at_most(0, signals.fd());
  return finish(status);
}
