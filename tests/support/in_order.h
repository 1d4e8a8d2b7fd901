#pragma once
// Checks that expected lines appear in order among the lines a run produced.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace orvane::testing {

// `want` occur in `lines` in this order, other lines between them allowed.
inline ::testing::AssertionResult in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  auto at = lines.begin();
  for (const auto& w : want) {
    at = std::find(at, lines.end(), w);
    if (at == lines.end()) {
      std::string all;
      for (const auto& l : lines) all += "  " + l + "\n";
      return ::testing::AssertionFailure() << "missing (or out of order): " << w << "\nin:\n" << all;
    }
    ++at;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace orvane::testing
