/*
 * Turns monotonic durations into whole milliseconds and sends progress lines to the host, step
 * lines to the log first.
 */
#include "launch/progress.h"

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "launch/texts.h"

namespace orvane::launch {

uint64_t whole_millis(ProgressClock::duration elapsed) {
  // Without this, a negative duration would wrap to a huge value in the unsigned casts below.
  if (elapsed.count() < 0) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const auto seconds = static_cast<uint64_t>(ns / 1'000'000'000);
  const auto subsec_ns = static_cast<uint64_t>(ns % 1'000'000'000);
  // For 1,999,900,000 ns this is 1 × 1000 + 999 = 1999.
  return seconds * 1000 + subsec_ns / 1'000'000;
}

uint64_t millis_since(ProgressClock::time_point start) { return whole_millis(ProgressClock::now() - start); }

std::string step_line(std::string_view label, uint64_t millis) {
  return fmt::format(fmt::runtime(texts::kStepLine), label, millis);
}

void emit_progress(Host& host, std::string_view text) { host.emit(texts::kProgressEvent, Json(std::string(text))); }

void log_step_elapsed(Host& host, std::string_view label, ProgressClock::time_point start) {
  const std::string line = step_line(label, millis_since(start));
  desktop_log(line);
  emit_progress(host, line);
}

}  // namespace orvane::launch
