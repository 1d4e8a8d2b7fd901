#pragma once
// Random sizes for traffic tests, spread evenly over the orders of magnitude:
// as many of a few bytes as of a few megabytes, so that one run sees single
// small packets, answers that fill a channel's window, and everything between.
#include <cmath>
#include <cstddef>
#include <random>

namespace orvane::testing {

// A size from 1 to `max` bytes whose logarithm is uniformly distributed.
inline size_t spread_size(std::mt19937_64& rng, size_t max) {
  std::uniform_real_distribution<double> exponent(0.0, std::log(static_cast<double>(max)));
  const auto size = static_cast<size_t>(std::exp(exponent(rng)));
  return size < 1 ? 1 : size > max ? max : size;
}

}  // namespace orvane::testing
