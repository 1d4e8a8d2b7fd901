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
#include <span>
#include <string>
#include <string_view>

#include "core/host.h"
#include "util/redact_values.h"
#include "util/secret_stream.h"

namespace orvane::launch {

// True when a line (trimmed first) is worth showing: it begins with
// "[install]", or it contains one of "Collecting ", "Installing collected
// packages", "Successfully installed", "ERROR:", "WARNING:", "failed",
// "started" or "did not become healthy" (case-sensitive).
bool classify_install_output(std::string_view line);

// One stream of the script's output as a run hands it out: decoded as UTF-8
// (invalid sequences replaced), every value of `secrets` replaced by
// "<redacted>" in any spelling SecretValues finds (util/redact_values.h), and
// each URL's secret query values redacted as in desktop.log. The secrets go
// first: the URL rule re-encodes a query, which would hide a secret's
// spelling; and a URL with a blanked secret in it is still one URL to it.
std::string install_output_text(std::string_view raw, std::span<const std::string> secrets);

// The line-splitting state of one run, for each of the script's two streams
// apart (a read of one between two reads of the other never splits a secret,
// a line or a character): the text since the last line, and when a line of
// either was last shown. Each stream is decoded and blanked as it arrives
// (util/secret_stream.h); lines are cut from the blanked text, so a line feed
// within a secret (a password may hold one) ends no line.
class InstallOutputLines {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Stream { kOutput, kError };

  // `secrets`: the values the run handed the script, blanked in every line
  // shown and in the output.
  InstallOutputLines(Host& host, std::string prefix, std::span<const std::string> secrets,
                     Clock::time_point start = Clock::now());
  // Its streams refer to its secrets.
  InstallOutputLines(const InstallOutputLines&) = delete;
  InstallOutputLines& operator=(const InstallOutputLines&) = delete;

  // Takes one read of a stream: shows its complete lines that
  // classify_install_output accepts, each as the prefix followed by the
  // trimmed line as install_output_text would give it, and adds them to the
  // output. Text that may be the beginning of a secret, or the first bytes of
  // a character, waits for the stream's next read. An unfinished line (of
  // either stream) is shown, when it qualifies, once 5 s have passed since
  // the last shown line, with text that may begin a secret blanked; it stays
  // pending, so it may be shown again.
  void feed(Stream stream, std::string_view chunk, Clock::time_point now = Clock::now());
  // A read of standard output.
  void feed(std::string_view chunk, Clock::time_point now = Clock::now()) { feed(Stream::kOutput, chunk, now); }

  // At the end of the run: for each stream (the one whose pending text is
  // older first), what is still pending, its secrets blanked: the lines
  // classify_install_output accepts, and the unfinished last line, when not
  // blank, whatever its content. In the output, a line feed parts the first
  // stream's unfinished last line from the other's text.
  void finish();

  // Emits the prefix followed by `text`, trimmed. `text` holds no secret of
  // the run: a text of the program's own, or output that went through
  // install_output_text.
  void show(std::string_view text);

  // A stream's unfinished line as it would be shown, untrimmed.
  std::string pending(Stream stream = Stream::kOutput) const;

  // The output so far, as install_output_text gives it: each stream's lines
  // in the order they were complete (after finish, all of it). A line waits
  // in its stream for the rest of a secret it may end in, so lines of the
  // other stream that arrived later may come first.
  const std::string& output() const { return output_; }

 private:
  struct StreamLines {
    SecretStream text;
    // The settled text of the unfinished line (secrets blanked with the
    // placeholder).
    std::string line;
    // The read that began what is pending (of reads_), to finish the
    // stream whose pending text is older first.
    uint64_t began = 0;
  };

  // Passes on the lines that the settled text added to a stream's unfinished
  // line from `from` on completes. `now`: when to count them as shown.
  void take(StreamLines& stream, size_t from, Clock::time_point now);
  // The unfinished line as shown: what is held back blanked whole.
  std::string unfinished_line(const StreamLines& stream) const;

  Host& host_;
  std::string prefix_;
  SecretValues secrets_;
  // What the known secrets are blanked with until the URL rule has run.
  std::string placeholder_;
  StreamLines streams_[2];
  uint64_t reads_ = 0;
  std::string output_;
  Clock::time_point last_shown_;
};

}  // namespace orvane::launch
