#pragma once
// A test that needs a program or module a Debian package supplies. Outside CI
// a missing package skips the test with the package's name; under CI
// (CI=true) it fails with that name instead, since there it can only mean
// that scripts/setup.sh lacks an install step.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace orvane::testing {

inline bool running_under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace orvane::testing

// Use at the top of a test body: `ORVANE_REQUIRE_PACKAGE(have_pil(), "python3-pil");`
#define ORVANE_REQUIRE_PACKAGE(present, package)                                                   \
  do {                                                                                             \
    if (!(present)) {                                                                              \
      if (::orvane::testing::running_under_ci()) {                                                 \
        GTEST_FAIL() << "the Debian package " << (package)                                         \
                     << " is not installed: scripts/setup.sh must install it";                     \
      }                                                                                            \
      GTEST_SKIP() << "the Debian package " << (package) << " is not installed";                   \
    }                                                                                              \
  } while (false)
