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
//       the requests to the program in line order, as the window hands on a
//       page's calls (an asynchronous one may wait for room, see below):
//       synchronous commands run one after another in the order of their
//       lines. A request with an "id" is answered as soon as
//       its call ends, with that "id" in front ({"id": ID, "ok": RESULT});
//       requests without one are answered in the order of their lines, each
//       once those before it are.
//       At the end of its input the tool waits for the answers of the calls
//       still under way, then shuts the program down and exits 0; if reading
//       the input fails, it does the same, says so on stderr and exits 1.
//
// An asynchronous call starts only once the calls under way leave room for
// what it may answer (dev_invoke_budget.h: 64 MiB for all, 16 such calls at
// once); until then it waits, in line order among them, while the reader
// reads on and hands the synchronous calls (keys, stops, cancels) on at
// once. The reader reads no further while 1,024 requests are open (an answer
// not written yet counts), while the requests waiting to start hold 16 MiB
// or while the lines waiting to be written do, so a piped batch of any size
// is answered as if its lines came one by one, and a caller that stops
// reading the answers stops the reading instead of filling the program's
// queues or the tool's memory. A line longer than 32 MiB is answered with an
// error and read past without being kept.
//
// A stdout that can take nothing more (its reader gone: SIGPIPE is ignored,
// the write fails; or a write error other than a full pipe, as on a full
// disk) ends the tool as its input's end would, without waiting for the
// answers: it reads no further, shuts the program down (calls cancelled,
// partial downloads removed), says why on stderr and exits 1. A one-shot
// call whose answer could not be written exits 1 too. A descriptor 0-2 that
// the caller closed before starting the tool stays useless (it points at
// /dev/null, so nothing the tool opens takes its number): a closed input
// fails to be read, a closed output drops what is written to it, as asked.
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
#include "dev_invoke_budget.h"
#include "dev_invoke_output.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "util/any_readable_fd.h"
#include "util/fd_lines.h"
#include "util/json_repeated_keys.h"
#include "util/standard_fds.h"
#include "util/stop_signals.h"

namespace {

using orvane::Json;
using orvane::Reply;
using orvane::dev_invoke::AnswerLines;
using orvane::dev_invoke::CallBudget;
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
// refused. An asynchronous call waits in the budget for room; any other call
// goes to the program at once.
void handle_request(const std::string& line, orvane::Dispatcher& dispatcher, AnswerLines& answers,
                    CallBudget& budget) {
  auto request = orvane::parse_json_keeping_repeated_keys(line);
  auto ticket = answers.ticket(request ? orvane::last_member(*request, "id") : nullptr);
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
  Json* args_member = orvane::last_member(*request, "args");
  Json args = args_member != nullptr ? std::move(*args_member) : Json::object();
  std::string name = cmd->get<std::string>();
  request = Json(nullptr);
  const auto kind = dispatcher.kind_of(name);
  if (kind != orvane::CommandKind::Async && kind != orvane::CommandKind::Parallel) {
    dispatch(dispatcher, std::move(name), std::move(args),
             [&answers, ticket](Reply r) { answers.answer(ticket, std::move(r)); });
    return;
  }
  ticket.started = true;
  ticket.reservation = CallBudget::reservation(args, line.size());
  budget.submit(ticket.reservation, line.size(),
                [&dispatcher, &answers, ticket, name = std::move(name), args = std::move(args)](bool run) mutable {
                  if (!run) {
                    auto unstarted = ticket;
                    unstarted.started = false;
                    answers.answer(unstarted, std::unexpected(std::string(orvane::kShuttingDownText)));
                    return;
                  }
                  dispatch(dispatcher, std::move(name), std::move(args),
                           [&answers, ticket](Reply r) { answers.answer(ticket, std::move(r)); });
                });
}

// Says on stderr that stdout failed: the status then is 1.
int output_failed(Output& output) {
  output.put(Output::Stream::kErr,
             std::string("orvane-dev-invoke: writing the output failed: ") + std::strerror(output.out_error()));
  return 1;
}

// Reads and hands on requests until the input ends or fails, then waits for
// the answers still due; a stop signal, or a stdout that failed, ends both at
// once (`ending_fd` is readable then). The exit status.
int run_stdin(orvane::Dispatcher& dispatcher, Output& output, AnswerLines& answers, CallsInFlight& calls,
              CallBudget& budget, orvane::StopSignalReader& signals, int ending_fd) {
  // Read in blocks: a paste into a terminal comes as one line of several MiB.
  orvane::FdLineReader input(STDIN_FILENO, ending_fd, kMaxLineBytes);
  auto ending = [&] { return signals.received() != 0 || output.out_error() != 0; };
  while (!ending() && calls.wait_at_most(kMaxOpenRequests - 1, ending_fd) &&
         budget.wait_waiting_below(CallBudget::kMaxWaitingBytes, ending_fd) &&
         output.wait_below(Output::kMaxQueuedAnswerBytes, ending_fd)) {
    const auto line = input.next();
    if (!line) break;
    if (input.too_long()) {
      answers.answer(answers.ticket(nullptr), std::unexpected(kLineTooLong));
      continue;
    }
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    handle_request(*line, dispatcher, answers, budget);
  }
  // A caller that closes the input after its last request still expects
  // the answers.
  if (!ending()) calls.wait_at_most(0, ending_fd);
  if (signals.received() != 0) return 0;
  if (output.out_error() != 0) return output_failed(output);
  if (input.error() != 0) {
    output.put(Output::Stream::kErr,
               std::string("orvane-dev-invoke: reading the input failed: ") + std::strerror(input.error()));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned closed_fds = orvane::hold_closed_standard_fds();  // before anything opens a descriptor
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
  // An output the caller closed is not wanted: what goes to it is dropped.
  Output output((closed_fds & (1u << STDOUT_FILENO)) != 0 ? -1 : STDOUT_FILENO,
                (closed_fds & (1u << STDERR_FILENO)) != 0 ? -1 : STDERR_FILENO);
  CallsInFlight calls;
  CallBudget budget;
  AnswerLines answers(output, calls, budget);
  // Readable once a stop signal came or stdout failed: either ends the run.
  orvane::AnyReadableFd ending({signals.fd(), output.failed_fd()});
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
    budget.close();  // the calls still waiting to start are answered as dropped
    const bool joined = program->shutdown();
    if (joined) program.reset();
    if (joined && signals.received() == 0 && output.out_error() == 0 && !output.drain(ending.fd())) {
      deadline = std::chrono::steady_clock::now() + bound;
    }
    const bool ended = output.finish(deadline);
    if (const int sig = signals.received()) orvane::end_by_signal(sig);
    // Work or a writer still running uses what main's return would destroy.
    if (!joined || !ended) _exit(status);
    return status;
  };

  if (from_stdin) return finish(run_stdin(program->dispatcher(), output, answers, calls, budget, signals, ending.fd()));

  std::atomic<int> status = 1;
  calls.begin();
  dispatch(program->dispatcher(), argv[1], std::move(args), [&output, &calls, &status](Reply r) {
    status = r ? 0 : 1;
    output.put(Output::Stream::kOut, r ? orvane::dev_invoke::dump_line(*r) : r.error(), [&calls] { calls.end(); });
  });
  calls.wait_at_most(0, ending.fd());
  if (output.out_error() != 0) return finish(output_failed(output));
  return finish(status);
}
