#include "core/desktop_config.h"

#include <fmt/format.h>

#include "core/app_data_dir.h"
#include "core/desktop_log.h"
#include "core/texts.h"
#include "util/atomic_file.h"
#include "util/file_read.h"
#include "util/keep_aside.h"
#include "util/utf8.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

fs::path config_path() { return app_data_dir() / texts::kConfigName; }

// Why the content of the regular file at `path` does not load as a saved
// connection (a hand edit with a wrong type or a missing field, a file cut
// off, not UTF-8, not readable); nullopt when it loads, or when nothing but
// a link, a folder or nothing at all is there (a save replaces a link, not
// what it points to, and fails on a folder).
std::optional<std::string> unreadable_content(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return std::nullopt;
  auto text = read_whole_file(path);
  if (!text) return DesktopError::io(text.error()).text();
  if (!is_valid_utf8(*text)) return std::string(texts::kNotUtf8);
  auto cfg = parse_remote_config(*text);
  if (!cfg) return std::move(cfg).error();
  return std::nullopt;
}

}  // namespace

std::string desktop_config_text(const RemoteConfig& cfg) {
  RemoteConfig stored = cfg;
  stored.password.reset();
  stored.auth_password.reset();
  return remote_config_to_json(stored).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::expected<std::optional<RemoteConfig>, DesktopError> load_desktop_config() {
  const fs::path path = config_path();
  desktop_log("command load_desktop_config " + path.string());
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::optional<RemoteConfig>{};

  auto text = read_whole_file(path);
  if (!text) return std::unexpected(DesktopError::io(text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(DesktopError::io_message(texts::kNotUtf8));

  auto cfg = parse_remote_config(*text);
  if (!cfg) {
    desktop_log(fmt::format(texts::kLogConfigUnreadable, cfg.error()));
    return std::optional<RemoteConfig>{};
  }
  return std::optional<RemoteConfig>(std::move(*cfg));
}

std::expected<void, DesktopError> save_desktop_config(const RemoteConfig& cfg) {
  const fs::path path = config_path();
  desktop_log("command save_desktop_config " + path.string());
  if (auto err = ensure_app_data_dir(path.parent_path())) return std::unexpected(DesktopError::io(err));
  // What the user wrote there is never replaced unread: it is kept under a
  // dated name first, and the save fails when it cannot be.
  if (auto why = unreadable_content(path)) {
    auto kept = keep_file_aside(path, unix_seconds_now());
    if (!kept) return std::unexpected(DesktopError::io(kept.error()));
    desktop_log(fmt::format(texts::kLogConfigKeptAside, *why, kept->string()));
  }
  if (auto written = write_private_file_atomic(path, desktop_config_text(cfg)); !written) {
    return std::unexpected(DesktopError::io(written.error()));
  }
  return {};
}

}  // namespace orvane
