#include "launch/install_output.h"

#include <array>
#include <utility>

#include "core/desktop_log.h"
#include "core/texts.h"
#include "launch/install_command.h"
#include "launch/progress.h"
#include "ssh/text_util.h"
#include "util/redact_values.h"
#include "util/utf8.h"

namespace orvane::launch {
namespace {

constexpr auto kUnfinishedLineDelay = std::chrono::seconds(5);
constexpr std::string_view kRedacted = ::orvane::texts::kRedacted;

constexpr std::array<std::string_view, 8> kShownFragments = {
    "Collecting ", "Installing collected packages", "Successfully installed", "ERROR:", "WARNING:",
    "failed",      "started",                       "did not become healthy",
};

}  // namespace

bool classify_install_output(std::string_view line) {
  line = ssh::trim_unicode(line);
  if (line.empty()) return false;
  if (line.starts_with("[install]")) return true;
  for (std::string_view fragment : kShownFragments) {
    if (line.find(fragment) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// Letters and digits, which the URL rule keeps as they are (in a query it
// re-encodes, too) and which end no URL, fresh for each run so that no
// script can print them: a known secret blanked with it first leaves its URL
// whole for the URL rule. Neither end can join the text beside it into
// "http://" (hex digits hold no h, t or p).
std::string make_placeholder() { return "X" + make_install_nonce() + "X"; }

// Appends `text`, its known secrets blanked with `placeholder`, to `out` as
// a run hands it out.
void append_finished(std::string& out, std::string_view text, std::string_view placeholder) {
  const size_t begin = out.size();
  // Most lines hold no URL at all.
  if (text.find("://") == std::string_view::npos) {
    out.append(text);
  } else {
    out += redact_urls_in_text(text);
  }
  for (size_t at = out.find(placeholder, begin); at != std::string::npos;
       at = out.find(placeholder, at + kRedacted.size())) {
    out.replace(at, placeholder.size(), kRedacted);
  }
}

std::string finished(std::string_view text, std::string_view placeholder) {
  std::string out;
  append_finished(out, text, placeholder);
  return out;
}

}  // namespace

std::string install_output_text(std::string_view raw, std::span<const std::string> secrets) {
  const std::string placeholder = make_placeholder();
  return finished(SecretValues(secrets).redact(utf8_lossy(raw), placeholder), placeholder);
}

InstallOutputLines::InstallOutputLines(Host& host, std::string prefix, std::span<const std::string> secrets,
                                       Clock::time_point start)
    : host_(host),
      prefix_(std::move(prefix)),
      secrets_(secrets),
      placeholder_(make_placeholder()),
      streams_{{SecretStream(secrets_, placeholder_), {}, 0}, {SecretStream(secrets_, placeholder_), {}, 0}},
      last_shown_(start) {}

void InstallOutputLines::show(std::string_view text) {
  emit_progress(host_, prefix_ + std::string(ssh::trim_unicode(text)));
}

std::string InstallOutputLines::unfinished_line(const StreamLines& stream) const {
  // What is held back may be the beginning of a secret: blanked whole.
  return finished(stream.text.holding() ? stream.line + placeholder_ : stream.line, placeholder_);
}

std::string InstallOutputLines::pending(Stream stream) const {
  return unfinished_line(streams_[static_cast<int>(stream)]);
}

void InstallOutputLines::take(StreamLines& stream, size_t from, Clock::time_point now) {
  const std::string& text = stream.line;
  size_t begin = 0;
  // Lines go out as soon as they are complete; what is left is erased once.
  for (size_t lf = text.find('\n', from); lf != std::string::npos; lf = text.find('\n', begin)) {
    const size_t at = output_.size();
    append_finished(output_, std::string_view(text).substr(begin, lf - begin), placeholder_);
    const std::string_view line = std::string_view(output_).substr(at);
    if (classify_install_output(line)) {
      show(line);
      last_shown_ = now;
    }
    output_ += '\n';
    begin = lf + 1;
  }
  stream.line.erase(0, begin);
}

void InstallOutputLines::feed(Stream which, std::string_view chunk, Clock::time_point now) {
  StreamLines& stream = streams_[static_cast<int>(which)];
  if (stream.line.empty() && stream.text.empty()) stream.began = ++reads_;
  // The unfinished line holds no line feed.
  const size_t from = stream.line.size();
  stream.text.feed(chunk, stream.line);
  take(stream, from, now);
  // The stream just read first; an unfinished line of the other may also
  // have waited 5 s.
  for (const StreamLines* s : {&stream, &streams_[1 - static_cast<int>(which)]}) {
    if (now - last_shown_ < kUnfinishedLineDelay) break;
    if (const std::string line = unfinished_line(*s); classify_install_output(line)) {
      show(line);
      last_shown_ = now;
    }
  }
}

void InstallOutputLines::finish() {
  StreamLines* order[2] = {&streams_[0], &streams_[1]};
  if (order[1]->began < order[0]->began) std::swap(order[0], order[1]);
  for (StreamLines* stream : order) {
    // The other stream's unfinished last line ends where this one's text
    // begins: a line feed keeps them apart.
    if (!output_.empty() && output_.back() != '\n' && !(stream->line.empty() && stream->text.empty())) {
      output_ += '\n';
    }
    const size_t from = stream->line.size();
    stream->text.finish(stream->line);
    take(*stream, from, last_shown_);
    const std::string last = finished(std::exchange(stream->line, std::string()), placeholder_);
    output_ += last;
    if (!ssh::trim_unicode(last).empty()) show(last);
  }
}

}  // namespace orvane::launch
