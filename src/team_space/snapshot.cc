#include "team_space/snapshot.h"

#include <charconv>
#include <chrono>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "team_space/installed.h"
#include "team_space/local_items.h"
#include "team_space/texts.h"
#include "util/base64.h"
#include "util/http_client.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace orvane::team_space {
namespace {

constexpr std::chrono::seconds kPushTimeout{30};
constexpr size_t kErrorBodyChars = 200;
// Enough bytes for 200 characters of UTF-8; the rest of a refusal is not read.
constexpr size_t kErrorBodyBytes = 4096;

SnapshotItem item_of(const char* kind, const std::string& id, const std::string& content, Json manifest) {
  return {kind, id, base64_encode(content), sha256_hex(content), std::move(manifest)};
}

// A team folder's name as a team id: an optional sign and digits only.
std::optional<int64_t> team_id_of(std::string_view name) {
  const bool signed_name = name.starts_with('+') || name.starts_with('-');
  const std::string_view digits = signed_name ? name.substr(1) : name;
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  // from_chars reads a minus itself but no plus.
  const std::string_view number = name.starts_with('+') ? digits : name;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::set<int64_t> installed_team_ids() {
  std::set<int64_t> ids;
  std::error_code ec;
  fs::directory_iterator it(installed_from_team_dir(), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (auto id = team_id_of(name)) ids.insert(*id);
  }
  return ids;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The first `count` characters of UTF-8 text.
std::string first_chars(const std::string& text, size_t count) {
  size_t i = 0;
  for (size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

}  // namespace

Result<TeamSpaceSnapshot> snapshot_local() {
  if (auto dirs = team_space_dirs(); !dirs) return std::unexpected(dirs.error());
  auto listing = list_local();
  if (!listing) return std::unexpected(listing.error());
  TeamSpaceSnapshot snapshot;
  snapshot.items.reserve(listing->skills.size() + listing->tools.size());
  for (const auto& skill : listing->skills) {
    snapshot.items.push_back(item_of("skill", skill.id, skill.body, Json::object()));
  }
  for (auto& tool : listing->tools) {
    auto text = pretty_manifest(tool.manifest);
    if (!text) return std::unexpected(text.error());
    snapshot.items.push_back(item_of("tool", tool.id, *text, std::move(tool.manifest)));
  }
  for (int64_t team_id : installed_team_ids()) {
    auto items = list_installed(team_id);
    if (!items) continue;
    for (auto& item : *items) snapshot.installed.push_back(std::move(item));
  }
  return snapshot;
}

Json snapshot_body(const TeamSpaceSnapshot& snapshot) { return sorted_json(to_json(snapshot)); }

Result<SnapshotPushResult> push_snapshot_to_remote(std::string_view base_url, std::string_view desktop_token) {
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) {
    return std::unexpected(std::string(texts::kBaseUrlScheme));
  }
  if (trim(desktop_token).empty()) return std::unexpected(std::string(texts::kTokenEmpty));
  auto snapshot = snapshot_local();
  if (!snapshot) return std::unexpected(snapshot.error());
  std::string body;
  try {
    body = snapshot_body(*snapshot).dump();
  } catch (const Json::exception& e) {
    return std::unexpected(texts::kSnapshotSerialise + std::string(e.what()));
  }

  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::string(base) + texts::kSyncPath;
  desktop_log(fmt::format(fmt::runtime(texts::kPushLog), snapshot->items.size(), snapshot->installed.size(),
                          redact_url_for_log(url)));

  http::RequestOptions options;
  options.timeout = kPushTimeout;
  options.max_redirects = 0;  // the token must reach the service it was given for, and no other
  options.headers = {{texts::kTokenHeader, std::string(desktop_token)},
                     {"Accept", "application/json"},
                     {"Content-Type", "application/json"}};
  std::optional<http::ResponseHead> head;
  std::string reply;
  const auto on_head = [&](const http::ResponseHead& h) {
    head = h;
    return h.status < 200 || h.status > 299;  // a success's body is not read
  };
  const auto on_body = [&](std::span<const char> piece) {
    reply.append(piece.data(), std::min(piece.size(), kErrorBodyBytes - reply.size()));
    return reply.size() < kErrorBodyBytes;
  };
  auto sent = http::request_streaming(url, http::Outgoing{"POST", std::move(body)}, options, on_head, on_body);
  if (!head) {
    if (!sent && sent.error().kind == http::Failure::Kind::kNoClient) {
      return std::unexpected(texts::kHttpClient + sent.error().text);
    }
    return std::unexpected(texts::kUnreachable + (sent ? std::string("no answer") : sent.error().text));
  }
  const auto status = static_cast<uint16_t>(head->status);
  if (head->status >= 200 && head->status <= 299) {
    return SnapshotPushResult{snapshot->items.size(), snapshot->installed.size(), status};
  }
  std::string text = utf8_lossy(reply);
  replace_all(text, desktop_token, texts::kRedacted);
  replace_all(text, trim(desktop_token), texts::kRedacted);
  return std::unexpected(
      fmt::format(fmt::runtime(texts::kRemoteStatus), head->status, first_chars(text, kErrorBodyChars)));
}

}  // namespace orvane::team_space
