/*
 * Finds the remote platform id with one probe command: its output is split into two words, which
 * are lower-cased and looked up as a pair in a fixed table. Only remote_runtime_platform touches
 * the session and the host; the verdict and the lookup depend on their arguments alone.
 */
#include "launch/remote_platform.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "core/desktop_log.h"
#include "launch/progress.h"
#include "launch/texts.h"
#include "util/ascii.h"

namespace orvane::launch {
namespace {

struct PlatformRow {
  std::string_view os;
  std::string_view machine;
  std::string_view platform;
};

// Lookups compare exactly, so "Linux" matches no row and callers must lower-case first. No pair
// occurs twice, so the order of rows has no effect.
constexpr std::array<PlatformRow, 8> kPlatforms = {{
    {"linux", "x86_64", "linux-x64"},
    {"linux", "amd64", "linux-x64"},
    {"linux", "aarch64", "linux-arm64"},
    {"linux", "arm64", "linux-arm64"},
    {"darwin", "x86_64", "darwin-x64"},
    {"darwin", "amd64", "darwin-x64"},
    {"darwin", "arm64", "darwin-arm64"},
    {"darwin", "aarch64", "darwin-arm64"},
}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first `count` words of `text`, split at ASCII white space.
std::vector<std::string_view> first_words(std::string_view text, size_t count) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (words.size() < count) {
    while (i < text.size() && is_blank(text[i])) ++i;
    // Without this stop, "linux " would yield an empty second word and pass the two-word check in
    // platform_from_probe.
    if (i == text.size()) break;
    const size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // The words are views into `text`, which must outlive them.
    words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

std::optional<std::string_view> platform_for_uname(std::string_view os, std::string_view machine) {
  for (const auto& row : kPlatforms) {
    if (row.os == os && row.machine == machine) return row.platform;
  }
  return std::nullopt;
}

std::expected<std::string, DesktopError> platform_from_probe(const ssh::RemoteCommandOutput& probe) {
  // "Linux x86_64" with status 0 becomes "linux" and "x86_64", hence linux-x64; words after the
  // second are ignored.
  const auto words = first_words(probe.output, 2);
  if (probe.exit_status != 0 || words.size() < 2) {
    return std::unexpected(
        DesktopError::message(fmt::format(fmt::runtime(texts::kPlatformDetectFailed), probe.output)));
  }
  const std::string os = ascii_lower(words[0]);
  const std::string machine = ascii_lower(words[1]);
  const auto platform = platform_for_uname(os, machine);
  if (!platform) {
    return std::unexpected(DesktopError::message(fmt::format(fmt::runtime(texts::kPlatformUnsupported), os, machine)));
  }
  return std::string(*platform);
}

std::expected<std::string, DesktopError> remote_runtime_platform(ssh::BlockingSshSession& session, Host& host) {
  const auto start = ProgressClock::now();
  auto probe = ssh::run_remote_command(session, texts::kUnameCommand);
  if (!probe) return std::unexpected(probe.error());
  auto platform = platform_from_probe(*probe);
  // A failed verdict returns before either line below, so both appear only for a supported
  // platform.
  if (!platform) return platform;
  emit_progress(host, fmt::format(fmt::runtime(texts::kRemotePlatform), *platform));
  desktop_log(fmt::format(fmt::runtime(texts::kLogRemotePlatform), millis_since(start), *platform));
  return platform;
}

}  // namespace orvane::launch
