#pragma once
// What every benchmark here needs: the sshd rig's env file, and the median of
// repeated timed runs.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvane::bench {

// `mib` MiB of xorshift bytes at `path`: the same every run, and nothing a
// compressing link could shrink.
inline void write_pseudo_random_file(const std::filesystem::path& path, uint64_t mib) {
  std::ofstream out(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  uint32_t x = 2463534242u;
  for (uint64_t i = 0; i < mib; ++i) {
    for (auto& c : block) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c = static_cast<char>(x);
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

inline std::map<std::string, std::string> read_env_file(const char* path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// The median of a non-empty set of figures.
inline double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One timed run: true when it did what it should.
using Run = std::function<bool()>;

// The median in milliseconds of `iterations` runs after one warm-up run;
// nothing when any run fails.
inline std::optional<double> median_ms(const Run& run, int iterations) {
  if (!run()) return std::nullopt;  // warm-up, and a check that it works at all
  std::vector<double> ms;
  for (int i = 0; i < iterations; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!run()) return std::nullopt;
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return median_of(std::move(ms));
}

}  // namespace orvane::bench
