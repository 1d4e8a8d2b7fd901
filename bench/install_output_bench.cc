// The install run's line handling (install_output.h: the output fed in reads
// of 8 KB, as the run reads it, split into lines, blanked and shown) beside
// blanking the same text once as a whole (SecretValues::redact), on two
// inputs: pip-like output, and 7-byte lines full of URL and JSON escapes
// (each escape a place where a secret's spelling may begin). The secrets are
// a run's: a desktop token, a web password that begins with a blank (so every
// blank is such a place) and its hash. Prints figures and the ratio; asserts
// nothing.
//
//   install_output_bench [MIB] [ITERATIONS]    (10, 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "launch/install_output.h"
#include "lib/headless_host.h"
#include "util/redact_values.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kReadBytes = 8192;

const std::vector<std::string> kSecrets = {
    "Zx8_token-of-the-desktop-0123456789abcdefghi",
    " pa'ss\"$(id) w\\ord \n \xc3\xbc ",
    "3f1c9a0e5b7d2468ace13579bdf02468ace13579bdf02468ace13579bdf0246a",
};

// Lines as pip writes them while it installs, numbers varied, cycled to size.
std::string pip_like(size_t bytes) {
  std::string out;
  out.reserve(bytes + 256);
  for (unsigned i = 0; out.size() < bytes; ++i) {
    const std::string n = std::to_string(i);
    out += "Collecting package-" + n + "==1." + n + ".4 (from -r requirements.txt (line " + n + "))\n";
    out += "  Downloading package_" + n + "-1." + n +
           ".4-cp311-cp311-manylinux_2_17_x86_64.manylinux2014_x86_64.whl (18.2 MB)\n";
    out += "     \xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81\xe2\x94\x81 18.2/18.2 MB 45.3 MB/s eta "
           "0:00:00\n";
    out += "Requirement already satisfied: six>=1.5 in ./venv/lib/python3.11/site-packages (from package-" + n +
           ") (1.16.0)\n";
    if (i % 16 == 15) out += "Installing collected packages: package-" + n + ", six\nSuccessfully installed six\n";
  }
  return out;
}

// 7-byte lines, each one escape after another: JSON's \u and short escapes,
// percent escapes, a form-encoded blank.
std::string escapes(size_t bytes) {
  static const char* const kLines[] = {"\\u00e9\n", "%C3%A9\n", "\\\\\\\"\\/\n", "a%20b+\n", "\\ud83d\n"};
  std::string out;
  out.reserve(bytes + 8);
  for (size_t i = 0; out.size() < bytes; ++i) out += kLines[i % 5];
  return out;
}

// The run's line handling over `text`, read by read.
bool line_handling(const std::string& text) {
  orvane::HeadlessHost host;
  const auto start = Clock::now();
  orvane::launch::InstallOutputLines lines(host, "远端安装: ", kSecrets, start);
  for (size_t at = 0; at < text.size(); at += kReadBytes) {
    lines.feed(std::string_view(text).substr(at, kReadBytes), start);
  }
  lines.finish();
  return true;
}

bool blank_whole(const std::string& text) {
  const std::string blanked = orvane::SecretValues(kSecrets).redact(text, "<redacted>");
  return blanked.size() >= text.size() / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 3;
  struct Input {
    const char* name;
    std::string text;
  };
  const Input inputs[] = {{"pip-like output", pip_like(mib << 20)}, {"7-byte lines of escapes", escapes(mib << 20)}};
  std::printf("%zu MiB per input, median of %d runs\n", mib, iterations);
  std::printf("%-26s %14s %14s %8s\n", "input", "lines (ms)", "whole (ms)", "ratio");
  for (const auto& in : inputs) {
    const auto lines = orvane::bench::median_ms([&] { return line_handling(in.text); }, iterations);
    const auto whole = orvane::bench::median_ms([&] { return blank_whole(in.text); }, iterations);
    if (!lines || !whole) return 1;
    std::printf("%-26s %14.1f %14.1f %8.2f\n", in.name, *lines, *whole, *lines / *whole);
  }
  return 0;
}
