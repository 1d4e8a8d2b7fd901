#pragma once
// The app data directory: the one folder that holds every file of the desktop.
//
// Until set-up fixes it, each call resolves the fallback: the per-user local
// data folder ($XDG_DATA_HOME, else ~/.local/share), the roaming one
// ($XDG_CONFIG_HOME, else ~/.config), the home folder, else "." — joined with
// the bundle identifier. Set-up fixes the framework's folder once
// (fix_app_data_dir); from then on every thread sees that path.
#include <expected>
#include <filesystem>
#include <string>

namespace orvane {

std::filesystem::path app_data_dir();

// The framework's per-user roaming data folder joined with the bundle
// identifier: $XDG_DATA_HOME or ~/.local/share. Fails when neither is known.
std::expected<std::filesystem::path, std::string> framework_app_data_dir();

// Stores `path` as the app data directory for the rest of the process. Only
// the first call has an effect. Call on the main thread during set-up.
void fix_app_data_dir(const std::filesystem::path& path);

// The fallback folder as resolved right now (ignores the fixed cell).
std::filesystem::path fallback_app_data_dir();

// Creates the app data directory (mode 0700) and its missing ancestors. An
// existing one that grants its group or others any access is narrowed to 0700.
std::error_code ensure_app_data_dir(const std::filesystem::path& dir);

}  // namespace orvane
