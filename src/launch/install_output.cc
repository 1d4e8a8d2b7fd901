#include "launch/install_output.h"

#include <array>

#include "core/desktop_log.h"
#include "launch/progress.h"
#include "ssh/text_util.h"
#include "util/utf8.h"

namespace orvane::launch {
namespace {

constexpr auto kUnfinishedLineDelay = std::chrono::seconds(5);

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

std::string install_output_text(std::string_view raw) { return redact_urls_in_text(utf8_lossy(raw)); }

void InstallOutputLines::show(std::string_view text) { emit_progress(host_, prefix_ + install_output_text(text)); }

void InstallOutputLines::feed(std::string_view chunk, Clock::time_point now) {
  pending_ += utf8_lossy(chunk);
  for (size_t lf = pending_.find('\n'); lf != std::string::npos; lf = pending_.find('\n')) {
    const std::string line(ssh::trim_unicode(std::string_view(pending_).substr(0, lf)));
    pending_.erase(0, lf + 1);
    if (classify_install_output(line)) {
      show(line);
      last_shown_ = now;
    }
  }
  if (now - last_shown_ >= kUnfinishedLineDelay) {
    const std::string_view line = ssh::trim_unicode(pending_);
    if (classify_install_output(line)) {
      show(line);
      last_shown_ = now;
    }
  }
}

void InstallOutputLines::finish() {
  const std::string_view line = ssh::trim_unicode(pending_);
  if (!line.empty()) show(line);
}

}  // namespace orvane::launch
