#pragma once
// Random sizes for traffic tests, spread evenly over the orders of magnitude:
// as many of a few bytes as of a few megabytes, so that one run sees single
// small packets, answers that fill a channel's window, and everything between.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace orvane::testing {

// A size from 1 to `max` bytes whose logarithm is uniformly distributed.
inline size_t spread_size(std::mt19937_64& rng, size_t max) {
  std::uniform_real_distribution<double> exponent(0.0, std::log(static_cast<double>(max)));
  const auto size = static_cast<size_t>(std::exp(exponent(rng)));
  return size < 1 ? 1 : size > max ? max : size;
}

// The sizes of one round trip: a request's and its answer's.
struct RoundTripSizes {
  size_t up = 0;
  size_t down = 0;
};

// `count` round trips of 1 byte to `largest` each way, spread as spread_size
// spreads them, from a seed chosen anew for every run; `*seed` receives it,
// for the test's failure messages.
inline std::vector<RoundTripSizes> random_round_trips(int count, size_t largest, uint64_t* seed) {
  *seed = std::random_device{}();
  std::mt19937_64 rng(*seed);
  std::vector<RoundTripSizes> trips(static_cast<size_t>(count));
  for (auto& t : trips) {
    t.up = spread_size(rng, largest);
    t.down = spread_size(rng, largest);
  }
  return trips;
}

}  // namespace orvane::testing
