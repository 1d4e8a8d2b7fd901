#pragma once
// Which lines of the install script's output the user sees, and how a run's
// output chunks become progress lines. Shared by the remote install run and
// the local install, which differ only in the prefix of their lines.
//
// The script is given the desktop token, and a service commonly prints the
// address it serves, token included. So everything of the output that leaves
// a run (the shown lines, the returned output and the error texts that quote
// it) is made here, with the secrets of every URL redacted.
//
// Not thread-safe: one InstallOutputLines belongs to one run on one thread.
#include <chrono>
#include <string>
#include <string_view>

#include "core/host.h"

namespace orvane::launch {

// True when a line (trimmed first) is worth showing: it begins with
// "[install]", or it contains one of "Collecting ", "Installing collected
// packages", "Successfully installed", "ERROR:", "WARNING:", "failed",
// "started" or "did not become healthy" (case-sensitive).
bool classify_install_output(std::string_view line);

// The script's output as a run hands it out: decoded as UTF-8 (invalid
// sequences replaced), each URL's secret query values redacted as in
// desktop.log.
std::string install_output_text(std::string_view raw);

// The line-splitting state of one run: the text since the last line feed
// (shared by standard output and standard error) and when a line was last
// shown.
class InstallOutputLines {
 public:
  using Clock = std::chrono::steady_clock;

  InstallOutputLines(Host& host, std::string prefix, Clock::time_point start = Clock::now())
      : host_(host), prefix_(std::move(prefix)), last_shown_(start) {}

  // Shows the complete lines of one chunk (decoded as UTF-8, invalid
  // sequences replaced) that classify_install_output accepts, each as the
  // prefix followed by the trimmed line. An unfinished line is shown, when it
  // qualifies, once 5 s have passed since the last shown line; it stays
  // pending, so it may be shown again.
  void feed(std::string_view chunk, Clock::time_point now = Clock::now());

  // At the end of the run: the unfinished line, when not blank, whatever its
  // content.
  void finish();

  // Emits the prefix followed by `text` (through install_output_text).
  void show(std::string_view text);

  const std::string& pending() const { return pending_; }

 private:
  Host& host_;
  std::string prefix_;
  std::string pending_;
  Clock::time_point last_shown_;
};

}  // namespace orvane::launch
