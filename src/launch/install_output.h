#pragma once
// Which lines of the install script's output the user sees, and how a run's
// output chunks become progress lines. Shared by the remote install run and
// the local install, which differ only in the prefix of their lines.
//
// The script is given the desktop token and the web login, and a script or
// service may well print them: the address it serves, token included (in a
// query, a fragment route, a JSON document), a `set -x` trace of a request
// header, an error that names the token. So everything of the output that
// leaves a run (the shown lines, the returned output and the error texts
// that quote it) is made here: each secret the run handed over is blanked
// wherever it appears, as it is or URL- or JSON-escaped (redact_values), and
// the secret query values of every URL are redacted besides, for secrets the
// run does not know.
//
// Not thread-safe: one InstallOutputLines belongs to one run on one thread.
#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/host.h"
#include "util/redact_values.h"

namespace orvane::launch {

// True when a line (trimmed first) is worth showing: it begins with
// "[install]", or it contains one of "Collecting ", "Installing collected
// packages", "Successfully installed", "ERROR:", "WARNING:", "failed",
// "started" or "did not become healthy" (case-sensitive).
bool classify_install_output(std::string_view line);

// The script's output as a run hands it out: decoded as UTF-8 (invalid
// sequences replaced), each URL's secret query values redacted as in
// desktop.log, and every value of `secrets` replaced by "<redacted>" in any
// spelling SecretValues finds (util/redact_values.h).
std::string install_output_text(std::string_view raw, std::span<const std::string> secrets);

// The line-splitting state of one run: the text since the last line shown
// or passed over (shared by standard output and standard error) and when a
// line was last shown.
class InstallOutputLines {
 public:
  using Clock = std::chrono::steady_clock;

  // `secrets`: the values the run handed the script, blanked in every line
  // that feed and finish show.
  InstallOutputLines(Host& host, std::string prefix, std::span<const std::string> secrets,
                     Clock::time_point start = Clock::now())
      : host_(host), prefix_(std::move(prefix)), secrets_(secrets), last_shown_(start) {}

  // Shows the complete lines of one chunk (decoded as UTF-8, invalid
  // sequences replaced) that classify_install_output accepts, each as the
  // prefix followed by the trimmed line, the secrets in it blanked. A line
  // feed within a secret (a password may hold one) ends no line, and one
  // after the beginning of a secret whose rest has not arrived waits for it.
  // An unfinished line is shown, when it qualifies, once 5 s have passed
  // since the last shown line, with a secret it ends in the middle of
  // blanked as far as it goes; it stays pending, so it may be shown again.
  void feed(std::string_view chunk, Clock::time_point now = Clock::now());

  // At the end of the run: what is still pending, its secrets blanked: the
  // lines classify_install_output accepts, and the unfinished last line,
  // when not blank, whatever its content.
  void finish();

  // Emits the prefix followed by `text`, trimmed. `text` holds no secret of
  // the run: a text of the program's own, or output that went through
  // install_output_text.
  void show(std::string_view text);

  // The raw text not yet shown or passed over.
  const std::string& pending() const { return pending_; }

 private:
  // Shows raw output as install_output_text would give it; `unfinished`: a
  // secret it ends in the middle of is blanked as far as it goes.
  void show_output(std::string_view raw, bool unfinished);
  // Calls `on_line` with each complete line of `text`, without its line feed.
  // A line feed within a secret ends no line; with `more_to_come`, neither
  // does one after the beginning of a secret that the text ends inside (the
  // line waits for the rest). Returns where the lines it took end.
  size_t take_lines(std::string_view text, bool more_to_come,
                    const std::function<void(std::string_view)>& on_line) const;

  Host& host_;
  std::string prefix_;
  SecretValues secrets_;
  std::string pending_;
  Clock::time_point last_shown_;
};

}  // namespace orvane::launch
