#include "launch/downloads_webview.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "core/desktop_log.h"
#include "launch/downloads_names.h"
#include "launch/downloads_texts.h"
#include "util/whatwg_url.h"

namespace orvane::launch {
namespace fs = std::filesystem;
namespace {

namespace dt = download_texts;

// The empty files made for downloads still running, so that a failed one
// removes its own placeholder and never a file of the user's.
std::mutex g_reserved_mutex;
std::set<fs::path> g_reserved;

std::string name_for(std::string_view url, std::string_view suggested_name) {
  if (!suggested_name.empty()) return download_file_name(suggested_name);
  if (auto parsed = parse_url(url); parsed && !parsed->has_opaque_path) {
    for (auto it = parsed->path.rbegin(); it != parsed->path.rend(); ++it) {
      if (!it->empty()) return download_file_name(*it);
    }
  }
  return dt::kDefaultFileName;
}

// The file is a download's own (reserved), with whatever part of the body
// the webview wrote into it: it must not look like a whole file.
void remove_partial(const fs::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

}  // namespace

std::optional<fs::path> webview_download_requested(std::string_view url, std::string_view suggested_name,
                                                   std::string_view proposed_destination) {
  desktop_log(fmt::format(dt::kLogWebviewRequested, redact_url_for_log(url),
                          proposed_destination.empty() ? std::string_view("-") : proposed_destination));
  const auto dir = download_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return std::nullopt;
  auto path = reserve_download_name(*dir, name_for(url, suggested_name));
  if (!path) return std::nullopt;
  {
    std::lock_guard lock(g_reserved_mutex);
    g_reserved.insert(*path);
  }
  desktop_log(fmt::format(dt::kLogWebviewOverride, path->string()));
  return *path;
}

void webview_download_finished(std::string_view url, const std::optional<fs::path>& path, bool success) {
  desktop_log(fmt::format(dt::kLogWebviewFinished, redact_url_for_log(url), path ? path->string() : "-",
                          success ? "true" : "false"));
  if (!path) return;
  std::lock_guard lock(g_reserved_mutex);
  if (g_reserved.erase(*path) == 0 || success) return;
  remove_partial(*path);
}

void webview_downloads_end_unfinished() {
  std::lock_guard lock(g_reserved_mutex);
  for (const fs::path& path : g_reserved) {
    remove_partial(path);
    // The webview writes the body into a file of its own beside the
    // destination and renames it at the end; its process, ended with the
    // program, can no longer remove it.
    remove_partial(fs::path(path).concat(kWebviewPartSuffix));
  }
  g_reserved.clear();
}

}  // namespace orvane::launch
