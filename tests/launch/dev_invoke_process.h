#pragma once
// orvane-dev-invoke --stdin as a child process of a test, the way the front
// end's bridge drives the program: one call per line on its input, one answer
// line each on its output (call() sends one and waits for its answer; send()
// and answer() let calls overlap), every app-wide event on its error output. The
// child inherits the test's environment (HOME, the release server). A reader
// thread, owned and joined by this object, drains the error output at once,
// so a chatty deployment never blocks the child on a full pipe (unless the
// test asks for a caller that reads nothing).
//
// finish() ends the input and waits (bounded) for the child to exit, as
// wait_exit() does after signal(); the destructor ends the input and kills a
// child that outlives the bound.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait_until.h"
#include "util/json.h"

namespace orvane::testing {

class DevInvokeProcess {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  // What the test does with the child's error output: reads every event
  // at once, or leaves it unread like a caller that never looks.
  enum class Errors { kRead, kUnread };

  // The child starts with SIGTERM, SIGINT and SIGHUP unblocked and at their
  // default action, however the test was started, except `ignored_signal`
  // (when not 0), which it starts ignoring, as under nohup.
  explicit DevInvokeProcess(Errors errors = Errors::kRead, int ignored_signal = 0) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      sigset_t stops;
      sigemptyset(&stops);
      for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&stops, sig);
        ::signal(sig, sig == ignored_signal ? SIG_IGN : SIG_DFL);
      }
      ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execl(ORVANE_DEV_INVOKE, ORVANE_DEV_INVOKE, "--stdin", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    // A child that stops reading must not hold a send up for good.
    ::fcntl(in_, F_SETFL, ::fcntl(in_, F_GETFL) | O_NONBLOCK);
    out_ = out[0];
    err_ = err[0];
    if (errors == Errors::kRead) reader_ = std::thread([this] { drain_errors(); });
  }

  ~DevInvokeProcess() {
    if (pid_ > 0 && !finish(std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  DevInvokeProcess(const DevInvokeProcess&) = delete;
  DevInvokeProcess& operator=(const DevInvokeProcess&) = delete;

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Sends one call and returns its answer line ({"ok": …} or {"error": …});
  // a discarded JSON value when no answer came within `bound`.
  Json call(const std::string& cmd, const Json& args, std::chrono::seconds bound = std::chrono::seconds(300)) {
    if (!request(cmd, args, std::nullopt, bound)) return Json(Json::value_t::discarded);
    return answer(bound);
  }

  // Sends one call, with its "id" when given, and does not wait for the
  // answer. False as send() is.
  bool request(const std::string& cmd, const Json& args, const std::optional<Json>& id = std::nullopt,
               std::chrono::milliseconds bound = kStateBound) {
    Json line = {{"cmd", cmd}, {"args", args}};
    if (id) line["id"] = *id;
    return send(line.dump() + "\n", bound);
  }

  // Writes `text` to the child's input as it is: a piece of a call's line,
  // or several lines. False when the input is closed, a write failed or the
  // child took not all of it within `bound`.
  bool send(std::string_view text, std::chrono::milliseconds bound = kStateBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!text.empty()) {
      if (in_ < 0) return false;
      const ssize_t n = ::write(in_, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || errno != EAGAIN) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{in_, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
    return true;
  }

  // Waits up to `bound` until the child has read everything sent so far, so
  // that what is sent next arrives in a read of its own.
  bool input_taken(std::chrono::milliseconds bound) {
    return wait_until(
        [&] {
          int pending = 0;
          return in_ >= 0 && ::ioctl(in_, FIONREAD, &pending) == 0 && pending == 0;
        },
        bound);
  }

  // Wait up to `bound` until the child's output (its error output, left
  // unread) pipe holds half its capacity or more: the child writes answers
  // (events) that the test does not read, and soon can write no more. (A
  // writer that writes lines in pieces fills the pipe's pages only in part.)
  bool output_backed_up(std::chrono::milliseconds bound) { return backed_up(out_, bound); }
  bool errors_backed_up(std::chrono::milliseconds bound) { return backed_up(err_, bound); }

  // Closes the test's end of the child's output, as a reader that leaves
  // (`| head -1`): the child's next write to it fails.
  void close_output() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }

  // The next answer line, also after the child has exited; a discarded JSON
  // value when none came within `bound`.
  Json answer(std::chrono::seconds bound = std::chrono::seconds(300)) {
    const auto line = answer_text(bound);
    return line ? Json::parse(*line, nullptr, false) : Json(Json::value_t::discarded);
  }

  // The next answer line as it came, without its line break (for answers of
  // many MiB, which the tests compare faster than they parse); nullopt when
  // none came within `bound`.
  std::optional<std::string> answer_text(std::chrono::seconds bound = std::chrono::seconds(300)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
      // Looks only at what came since the last look: an answer of several MiB
      // comes in thousands of reads.
      if (const size_t nl = out_buf_.find('\n', out_scanned_); nl != std::string::npos) {
        std::string answer = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        out_scanned_ = 0;
        settle_errors(deadline);
        return answer;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      out_scanned_ = out_buf_.size();
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0) continue;
      if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      out_buf_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Every event so far, in order.
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The "desktop-log" lines so far, in order.
  std::vector<std::string> progress_lines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.name == "desktop-log" && e.payload.is_string()) out.push_back(e.payload.get<std::string>());
    }
    return out;
  }
  // Everything the child wrote to its error output so far.
  std::string error_output() const {
    std::lock_guard lock(mutex_);
    return error_output_;
  }
  // Waits until a progress line equals `line` or `bound` passes.
  bool wait_for_line(const std::string& line, std::chrono::seconds bound) {
    return wait_for_events(
        [&](const std::vector<Event>& events) {
          for (const auto& e : events) {
            if (e.name == "desktop-log" && e.payload == line) return true;
          }
          return false;
        },
        bound);
  }
  // Waits until `done` holds for the events so far, or `bound` passes.
  template <class Pred>
  bool wait_for_events(Pred done, std::chrono::milliseconds bound = kStateBound) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return done(std::as_const(events_)); });
  }

  // Ends the input and waits up to `bound` for the child to exit. True when
  // it exited in time; exit_code() then tells how.
  bool finish(std::chrono::milliseconds bound) {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
    return wait_exit(bound);
  }
  // Sends the child `sig` (SIGTERM, SIGINT), its input left open.
  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Waits up to `bound` for the child to exit, its input as it is. True when
  // it exited in time; exit_code() then tells how.
  bool wait_exit(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    exit_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return true;
  }
  std::optional<int> exit_code() const { return exit_code_; }
  // The signal that ended the child; 0 when it exited by itself.
  int exit_signal() const { return exit_signal_; }

 private:
  // The child writes an event to its error output before the answer of the
  // call that emitted it, but the two pipes are read by different threads:
  // waits (up to `deadline`) until the reader has taken in everything the
  // error pipe holds, so events() holds every event emitted before the answer.
  void settle_errors(std::chrono::steady_clock::time_point deadline) {
    if (!reader_.joinable()) return;  // the error output is left unread
    std::unique_lock lock(mutex_);
    for (;;) {
      int pending = 0;
      if (::ioctl(err_, FIONREAD, &pending) != 0 || pending == 0 || reader_done_) return;
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return;
    }
  }

  static bool backed_up(int fd, std::chrono::milliseconds bound) {
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    return wait_until(
        [&] {
          int pending = 0;
          return ::ioctl(fd, FIONREAD, &pending) == 0 && pending >= capacity / 2;
        },
        bound);
  }

  // Runs until the child's error output ends (the child has exited). Reads
  // under the lock, so settle_errors sees either bytes still in the pipe or
  // their events recorded, never bytes taken out but not yet recorded.
  void drain_errors() {
    std::string buf;
    char chunk[8192];
    for (;;) {
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      std::lock_guard lock(mutex_);
      const ssize_t n = ::read(err_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      error_output_.append(chunk, static_cast<size_t>(n));
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        const std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!line.starts_with("event ")) continue;
        const size_t space = line.find(' ', 6);
        if (space == std::string::npos) continue;
        events_.push_back({line.substr(6, space - 6), Json::parse(line.substr(space + 1), nullptr, false)});
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    reader_done_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_;
  size_t out_scanned_ = 0;  // out_buf_ holds no '\n' before this
  std::optional<int> exit_code_;
  int exit_signal_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::string error_output_;
  bool reader_done_ = false;
};

}  // namespace orvane::testing
