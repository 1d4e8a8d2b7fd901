#pragma once
// How the tests start a fixture script: the interpreter, and how long its
// start may take before it counts as failed.
#include <unistd.h>

#include <chrono>
#include <string>

namespace orvane::testing {

// The system's interpreter when there is one. A wrapper found first on PATH
// (a version manager's shim) runs dozens of programs before Python starts,
// over a second of CPU time, which a loaded machine stretches past any bound.
inline std::string fixture_python3() {
  return ::access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// From the start of the interpreter to the fixture's word that it listens:
// far more than it takes on a machine loaded with other work; it only keeps a
// fixture that cannot start from holding a test up for good.
inline constexpr std::chrono::seconds kFixtureStartBound{60};

}  // namespace orvane::testing
