#include "launch/install_output.h"

#include <array>
#include <utility>

#include "core/desktop_log.h"
#include "core/texts.h"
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

std::string install_output_text(std::string_view raw, std::span<const std::string> secrets) {
  return SecretValues(secrets).redact(redact_urls_in_text(utf8_lossy(raw)), kRedacted);
}

void InstallOutputLines::show(std::string_view text) {
  emit_progress(host_, prefix_ + std::string(ssh::trim_unicode(text)));
}

void InstallOutputLines::show_output(std::string_view raw, bool unfinished) {
  // The URL rule first: the replacement of a known secret would end a URL
  // where it stands. Trimmed only then: a secret may begin or end in white
  // space.
  show(secrets_.redact(redact_urls_in_text(raw), kRedacted, unfinished));
}

size_t InstallOutputLines::take_lines(std::string_view text, bool more_to_come,
                                      const std::function<void(std::string_view)>& on_line) const {
  size_t begin = 0;  // of the line under way
  size_t pos = 0;    // where its end is looked for
  for (size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', pos)) {
    if (const auto secret = secrets_.find(text, pos, more_to_come); secret && secret->begin < lf) {
      // The line feed lies in a secret, or may: then the rest decides.
      if (secret->end == text.size()) break;
      pos = secret->end;
      continue;
    }
    on_line(text.substr(begin, lf - begin));
    pos = begin = lf + 1;
  }
  return begin;
}

void InstallOutputLines::feed(std::string_view chunk, Clock::time_point now) {
  pending_ += utf8_lossy(chunk);
  const size_t taken = take_lines(pending_, true, [&](std::string_view line) {
    if (classify_install_output(line)) {
      show_output(line, false);
      last_shown_ = now;
    }
  });
  pending_.erase(0, taken);
  if (now - last_shown_ >= kUnfinishedLineDelay && classify_install_output(pending_)) {
    show_output(pending_, true);
    last_shown_ = now;
  }
}

void InstallOutputLines::finish() {
  const std::string rest = std::exchange(pending_, std::string());
  const size_t taken = take_lines(rest, false, [&](std::string_view line) {
    if (classify_install_output(line)) show_output(line, false);
  });
  const std::string_view last = std::string_view(rest).substr(taken);
  if (!ssh::trim_unicode(last).empty()) show_output(last, false);
}

}  // namespace orvane::launch
