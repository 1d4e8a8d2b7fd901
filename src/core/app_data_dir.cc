#include "core/app_data_dir.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "core/texts.h"
#include "util/xdg_dirs.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

// The folder holds the desktop token and the saved connection: owner only.
constexpr mode_t kAppDataDirMode = 0700;

// Write-once cell: the pointer is published after the path is complete, so a
// reader sees either nothing or the whole path.
std::atomic<const fs::path*> g_fixed{nullptr};
std::once_flag g_fixed_once;

std::optional<fs::path> local_data_dir() { return xdg_base_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> roaming_data_dir() { return xdg_base_dir("XDG_CONFIG_HOME", ".config"); }

}  // namespace

fs::path fallback_app_data_dir() {
  for (const auto& candidate : {local_data_dir(), roaming_data_dir(), home_dir()}) {
    if (candidate) return *candidate / texts::kBundleIdentifier;
  }
  return fs::path(".") / texts::kBundleIdentifier;
}

fs::path app_data_dir() {
  if (const fs::path* fixed = g_fixed.load(std::memory_order_acquire)) return *fixed;
  return fallback_app_data_dir();
}

std::expected<fs::path, std::string> framework_app_data_dir() {
  if (auto d = local_data_dir()) return *d / texts::kBundleIdentifier;
  return std::unexpected(std::string("no per-user data folder: neither XDG_DATA_HOME nor HOME is set"));
}

void fix_app_data_dir(const fs::path& path) {
  std::call_once(g_fixed_once, [&] { g_fixed.store(new fs::path(path), std::memory_order_release); });
}

std::error_code ensure_app_data_dir(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), kAppDataDirMode) != 0 && errno != EEXIST) {
    return std::error_code(errno, std::system_category());
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // A folder made by an older version, by hand or under a loose umask may let
  // others list or read the secrets in it. Failing to narrow it (a folder of
  // another owner, a read-only file system) leaves it usable as it is.
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & kAppDataDirMode);
  return {};
}

}  // namespace orvane
