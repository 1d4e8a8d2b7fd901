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
#include "util/redact_values.h"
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

// Every installed team item, team by team.
std::vector<InstalledItem> installed_items() {
  std::vector<InstalledItem> all;
  for (int64_t team_id : installed_team_ids()) {
    auto items = list_installed(team_id);
    if (!items) continue;
    for (auto& item : *items) all.push_back(std::move(item));
  }
  return all;
}

// Appends one item of the push body exactly as snapshot_body(...).dump()
// writes it (keys sorted, no blanks), its content encoded straight into the
// body. Throws Json::exception where dump would.
void append_body_item(std::string& body, const char* kind, const std::string& id, std::string_view content,
                      const Json& manifest) {
  body += body.back() == '[' ? "{\"content_b64\":\"" : ",{\"content_b64\":\"";
  body += base64_encode(content);
  body += "\",\"item_id\":";
  body += Json(id).dump();
  body += ",\"kind\":";
  body += Json(kind).dump();
  body += ",\"manifest\":";
  body += sorted_json(manifest).dump();
  body += ",\"sha256\":\"";
  body += sha256_hex(content);
  body += "\"}";
}

// More than the push body of the items stored now will take: their files'
// sizes in base64 and a generous allowance per item. Reserving it keeps the
// growing body from being copied into a larger buffer (both held at once);
// what is reserved and never written is never touched, so costs no memory.
size_t body_capacity_hint() {
  constexpr size_t kPerItem = 512;
  size_t total = 64 * 1024;
  std::error_code ec;
  for (fs::directory_iterator it(team_space_skills_dir(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    const auto size = fs::file_size(it->path() / "SKILL.md", size_ec);
    total += kPerItem + (size_ec ? 0 : (size + 2) / 3 * 4);
  }
  for (fs::directory_iterator it(team_space_tools_dir(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code size_ec;
    const auto size = fs::file_size(it->path(), size_ec);
    // A tool is sent as its manifest written out again (pretty, and beside
    // it as JSON), which may take more room than its file.
    total += kPerItem + (size_ec ? 0 : size * 4);
  }
  return total + total / 4;
}

// The push body (the text of snapshot_body(snapshot_local())) written while
// the items are read, so that only the body and one item are held.
Result<std::string> snapshot_body_text(size_t& items, size_t& installed) {
  try {
    const std::vector<InstalledItem> installed_list = installed_items();
    installed = installed_list.size();
    items = 0;
    std::string body;
    body.reserve(body_capacity_hint());
    body += "{\"installed\":" + sorted_json(to_json(installed_list)).dump() + ",\"items\":[";
    auto visited = visit_local({
        [&](TeamSpaceSkill&& skill) -> Result<void> {
          append_body_item(body, "skill", skill.id, skill.body, Json::object());
          ++items;
          return {};
        },
        [&](TeamSpaceTool&& tool) -> Result<void> {
          auto text = pretty_manifest(tool.manifest);
          if (!text) return std::unexpected(text.error());
          append_body_item(body, "tool", tool.id, *text, tool.manifest);
          ++items;
          return {};
        },
    });
    if (!visited) return std::unexpected(visited.error());
    body += "]}";
    return body;
  } catch (const Json::exception& e) {
    return std::unexpected(texts::kSnapshotSerialise + std::string(e.what()));
  }
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(kBlanks) - start + 1);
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
  TeamSpaceSnapshot snapshot;
  // Each item's content is encoded as it is read: the snapshot never holds
  // the contents beside their base64.
  auto visited = visit_local({
      [&](TeamSpaceSkill&& skill) -> Result<void> {
        snapshot.items.push_back(item_of("skill", skill.id, skill.body, Json::object()));
        return {};
      },
      [&](TeamSpaceTool&& tool) -> Result<void> {
        auto text = pretty_manifest(tool.manifest);
        if (!text) return std::unexpected(text.error());
        snapshot.items.push_back(item_of("tool", tool.id, *text, std::move(tool.manifest)));
        return {};
      },
  });
  if (!visited) return std::unexpected(visited.error());
  snapshot.installed = installed_items();
  return snapshot;
}

Json snapshot_body(const TeamSpaceSnapshot& snapshot) { return sorted_json(to_json(snapshot)); }

Result<SnapshotPushResult> push_snapshot_to_remote(std::string_view base_url, std::string_view desktop_token,
                                                  std::stop_token stop) {
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://")) {
    return std::unexpected(std::string(texts::kBaseUrlScheme));
  }
  if (trim(desktop_token).empty()) return std::unexpected(std::string(texts::kTokenEmpty));
  size_t item_count = 0;
  size_t installed_count = 0;
  auto body = snapshot_body_text(item_count, installed_count);
  if (!body) return std::unexpected(body.error());

  std::string_view base = base_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  const std::string url = std::string(base) + texts::kSyncPath;
  desktop_log(fmt::format(fmt::runtime(texts::kPushLog), item_count, installed_count, redact_url_for_log(url)));

  http::RequestOptions options;
  options.timeout = kPushTimeout;
  options.stop = std::move(stop);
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
  auto sent = http::request_streaming(url, http::Outgoing{"POST", std::move(*body)}, options, on_head, on_body);
  if (!head) {
    if (!sent && sent.error().kind == http::Failure::Kind::kNoClient) {
      return std::unexpected(texts::kHttpClient + sent.error().text);
    }
    return std::unexpected(texts::kUnreachable + (sent ? std::string("no answer") : sent.error().text));
  }
  const auto status = static_cast<uint16_t>(head->status);
  if (head->status >= 200 && head->status <= 299) {
    return SnapshotPushResult{item_count, installed_count, status};
  }
  const std::string tokens[] = {std::string(desktop_token), std::string(trim(desktop_token))};
  const std::string text = redact_values(utf8_lossy(reply), tokens, texts::kRedacted);
  return std::unexpected(
      fmt::format(fmt::runtime(texts::kRemoteStatus), head->status, first_chars(text, kErrorBodyChars)));
}

}  // namespace orvane::team_space
