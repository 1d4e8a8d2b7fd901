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
// SIGTERM or SIGINT (either form) shuts the program down at once, as closing
// the window does: calls under way are cancelled and answered, downloads
// remove their partial files, terminals and tunnels are stopped; the tool
// then ends by that signal.
//
// Every app-wide event emitted meanwhile goes to stderr as "event NAME JSON".
// A progress channel is passed as the text "__CHANNEL__:<id>" (for example
// "onEvent": "__CHANNEL__:1"); each record a command sends on it goes to stderr
// as it is sent, before the reply, as one line
//   event channel {"window":"main","id":<id>,"message":<record>}
//
// Threads: the main thread reads the input, hands each request to the
// dispatcher and waits; whichever thread ends a call writes its answer.
// Answers and events are written whole, one at a time.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/app_data_dir.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "util/fd_lines.h"
#include "util/json_repeated_keys.h"
#include "util/unique_fd.h"
#include "util/wake_fd.h"

namespace {

using orvane::Json;
using orvane::Reply;

// Held while an answer or an event is written, so lines never mix.
std::mutex g_output_mutex;

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// SIGTERM and SIGINT as requests to end. They are blocked before any thread
// exists, so every thread inherits the mask and none is ever interrupted in
// a call by them (a poll that fails with EINTR would end a connection as if
// it had failed); the main thread reads them from a descriptor that it polls
// beside its input. A child process unblocks them (local_service_process.cc).
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    if (::pthread_sigmask(SIG_BLOCK, &set_, nullptr) != 0) return;
    fd_.reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
    // Without the descriptor the signals would go unseen: leave them as they were.
    if (!fd_) ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

  // Readable once a signal has come; -1 when the signals were left alone.
  int fd() const { return fd_.get(); }

  // The signal that came first, 0 while none has.
  int received() {
    signalfd_siginfo info{};
    if (received_ == 0 && fd_ && ::read(fd_.get(), &info, sizeof info) == sizeof info) {
      received_ = static_cast<int>(info.ssi_signo);
    }
    return received_;
  }

  // Ends the process by the signal that came, as its default action does, so
  // that the caller sees how the tool ended. Returns when none came.
  void end_by_it() {
    const int sig = received();
    if (sig == 0) return;
    ::signal(sig, SIG_DFL);
    ::pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
    ::raise(sig);
    ::_exit(128 + sig);
  }

 private:
  sigset_t set_;
  orvane::UniqueFd fd_;
  int received_ = 0;
};

// The calls handed to the program and not answered yet. Any thread ends one;
// the main thread waits for them.
class CallsInFlight {
 public:
  void begin() {
    std::lock_guard lock(mutex_);
    ++open_;
  }
  void end() {
    {
      std::lock_guard lock(mutex_);
      if (--open_ != 0) return;
    }
    none_open_.signal();
  }
  // Waits until every call has been answered (true), or `stop_fd` is
  // readable (false).
  bool wait_all(int stop_fd) {
    for (;;) {
      none_open_.clear();
      {
        std::lock_guard lock(mutex_);
        if (open_ == 0) return true;
      }
      pollfd p[2] = {{stop_fd, POLLIN, 0}, {none_open_.fd(), POLLIN, 0}};
      if (::poll(p, 2, -1) > 0 && p[0].revents != 0) return false;
    }
  }

 private:
  std::mutex mutex_;
  size_t open_ = 0;
  orvane::WakeFd none_open_;
};

// The answer lines of --stdin. An answer to a request with an "id" goes out
// as soon as it is given, with that id; one to a request without an "id"
// waits for the answers of the requests without one read before it, so a
// caller that pairs answers with requests by their order still can.
class AnswerLines {
 public:
  struct Ticket {
    std::optional<Json> id;
    uint64_t turn = 0;  // among the requests without an id
  };

  // For a request read now; `id` is its "id" member, or nullptr.
  Ticket ticket(const Json* id) {
    if (id != nullptr) return {*id, 0};
    std::lock_guard lock(g_output_mutex);
    return {std::nullopt, next_turn_++};
  }

  void answer(const Ticket& ticket, Reply reply) {
    Json line = Json::object();
    if (ticket.id) line["id"] = *ticket.id;
    if (reply) {
      line["ok"] = std::move(*reply);
    } else {
      line["error"] = std::move(reply.error());
    }
    std::string text = dump(line);
    std::lock_guard lock(g_output_mutex);
    if (ticket.id) {
      std::cout << text << std::endl;
      return;
    }
    held_.emplace(ticket.turn, std::move(text));
    for (auto it = held_.begin(); it != held_.end() && it->first == written_; it = held_.erase(it), ++written_) {
      std::cout << it->second << std::endl;
    }
  }

 private:
  uint64_t next_turn_ = 0;         // guarded by g_output_mutex
  uint64_t written_ = 0;           // turns answered so far; guarded by g_output_mutex
  std::map<uint64_t, std::string> held_;  // answers waiting for their turn; guarded by g_output_mutex
};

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
void handle_request(const std::string& line, orvane::Dispatcher& dispatcher, AnswerLines& answers,
                    CallsInFlight& calls) {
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
  calls.begin();
  dispatch(dispatcher, cmd->get<std::string>(), args != nullptr ? std::move(*args) : Json::object(),
           [&answers, &calls, ticket](Reply r) {
             answers.answer(ticket, std::move(r));
             calls.end();
           });
}

// Reads and hands on requests until the input ends or fails, then waits for
// the calls still under way; a stop signal ends both at once. The exit status.
int run_stdin(orvane::Dispatcher& dispatcher, AnswerLines& answers, CallsInFlight& calls, StopSignals& signals) {
  // Read in blocks: a paste into a terminal comes as one line of several MiB.
  orvane::FdLineReader input(STDIN_FILENO, signals.fd());
  while (signals.received() == 0) {
    const auto line = input.next();
    if (!line) break;
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    handle_request(*line, dispatcher, answers, calls);
  }
  // A caller that closes the input after its last request still expects
  // the answers.
  if (signals.received() == 0) calls.wait_all(signals.fd());
  if (input.error() != 0) {
    std::lock_guard lock(g_output_mutex);
    std::cerr << "orvane-dev-invoke: reading the input failed: " << std::strerror(input.error()) << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  StopSignals signals;  // before any thread starts
  if (argc < 2 || std::string(argv[1]) == "--help") {
    std::cerr << "usage: orvane-dev-invoke COMMAND ['JSON-ARGS']\n       orvane-dev-invoke --stdin\n";
    return 2;
  }
  // Same app data directory as the desktop program after its set-up.
  if (auto dir = orvane::framework_app_data_dir()) orvane::fix_app_data_dir(*dir);

  // What the calls answer into outlives the program, whose shutdown answers
  // the calls still under way.
  AnswerLines answers;
  CallsInFlight calls;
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
  auto finish = [&program, &signals](int status) {
    const bool joined = program->shutdown();
    if (joined) program.reset();
    signals.end_by_it();
    if (!joined) _exit(status);
    return status;
  };

  if (std::string(argv[1]) == "--stdin") return finish(run_stdin(program->dispatcher(), answers, calls, signals));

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
  std::atomic<int> status = 1;
  calls.begin();
  dispatch(program->dispatcher(), name, std::move(args), [&calls, &status](Reply r) {
    {
      std::lock_guard lock(g_output_mutex);
      std::cout << (r ? dump(*r) : r.error()) << std::endl;
    }
    status = r ? 0 : 1;
    calls.end();
  });
  calls.wait_all(signals.fd());
  return finish(status);
}
