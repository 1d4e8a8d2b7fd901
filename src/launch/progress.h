#pragma once
// Progress lines: how the long operations of deployment and launch tell the
// user what they are doing. A progress line is one line of text without a
// line end; each is logged (desktop.log), emitted (the app-wide event
// "desktop-log" with the text as a JSON string, which the front end appends
// to the log of the profile being connected), or both, fixed per line by the
// code that writes it. Step lines are always both, logged first.
//
// No progress line carries a secret: no password, no desktop token; a URL
// that can carry `desktop_token` goes through redact_url_for_log first.
//
// All functions may be called from any thread. The Host's emit cannot be
// refused, so none of them fails.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/host.h"

namespace orvane::launch {

using ProgressClock = std::chrono::steady_clock;

// Whole milliseconds of a monotonic duration: seconds × 1000 plus
// nanoseconds ÷ 1,000,000, rounded down (1.9999 s is 1999). Every duration in
// a log or progress line of deployment and launch is written this way.
uint64_t whole_millis(ProgressClock::duration elapsed);

// Whole milliseconds since `start`.
uint64_t millis_since(ProgressClock::time_point start);

// "<label> 完成，用时 <ms>ms"
std::string step_line(std::string_view label, uint64_t millis);

// Emits `text` as one "desktop-log" event (not logged).
void emit_progress(Host& host, std::string_view text);

// The step line for `label` and the time since `start`: logged to
// desktop.log, then emitted.
void log_step_elapsed(Host& host, std::string_view label, ProgressClock::time_point start);

}  // namespace orvane::launch
