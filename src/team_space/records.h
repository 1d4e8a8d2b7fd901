#pragma once
// The records the team-space commands exchange with the front end: results
// written as JSON objects with snake_case keys in a fixed order, and the
// argument records read by the command bridge (unknown keys ignored).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"
#include "util/json_decode.h"
#include "util/json_sorted.h"

namespace orvane::team_space {

struct TeamSpaceSkill {
  std::string id;
  std::string body;
  double mtime = 0;
  uint64_t size = 0;
};

struct TeamSpaceTool {
  std::string id;
  Json manifest;  // keys sorted (sorted_json)
  double mtime = 0;
  uint64_t size = 0;
};

struct TeamSpaceListing {
  std::vector<TeamSpaceSkill> skills;
  std::vector<TeamSpaceTool> tools;
};

struct TrashEntry {
  std::string trash_id;
  std::string kind;
  std::string original_id;
  std::string deleted_at;
};

struct InstalledItem {
  int64_t team_id = 0;
  std::string kind;
  std::string item_id;
  std::string version;
  std::string path;
};

struct SnapshotItem {
  std::string kind;
  std::string item_id;
  std::string content_b64;
  std::string sha256;
  Json manifest;
};

struct TeamSpaceSnapshot {
  std::vector<SnapshotItem> items;
  std::vector<InstalledItem> installed;
};

struct SnapshotPushResult {
  uint64_t synced_items = 0;
  uint64_t synced_installed = 0;
  uint16_t status = 0;
};

Json to_json(const TeamSpaceSkill& skill);
Json to_json(const TeamSpaceTool& tool);
Json to_json(const TeamSpaceListing& listing);
Json to_json(const TrashEntry& entry);
Json to_json(const InstalledItem& item);
Json to_json(const SnapshotItem& item);
Json to_json(const TeamSpaceSnapshot& snapshot);
Json to_json(const SnapshotPushResult& result);
// The same JSON, taking over the texts instead of copying them (a listing or
// a snapshot holds megabytes of them).
Json to_json(TeamSpaceSkill&& skill);
Json to_json(TeamSpaceListing&& listing);
Json to_json(SnapshotItem&& item);
Json to_json(TeamSpaceSnapshot&& snapshot);
template <class T>
Json to_json(const std::vector<T>& list) {
  Json out = Json::array();
  for (const auto& x : list) out.push_back(to_json(x));
  return out;
}
template <class T>
Json to_json(std::vector<T>&& list) {
  Json out = Json::array();
  for (auto& x : list) out.push_back(to_json(std::move(x)));
  list.clear();
  return out;
}

// The bytes of an item as the front end sends them: a list of byte values
// 0 to 255, or a text (its UTF-8 bytes).
struct Blob {
  std::string bytes;
  static std::expected<Blob, std::string> from_json_value(const Json& v);
};

struct PutSkillArgs {
  std::string id;
  std::string body;
  double expected_mtime = 0;
  static std::expected<PutSkillArgs, std::string> from_json_value(const Json& v);
};

struct PutToolArgs {
  std::string id;
  Json manifest;
  double expected_mtime = 0;
  static std::expected<PutToolArgs, std::string> from_json_value(const Json& v);
};

struct RestoreArgs {
  std::string kind;
  std::string trash_id;
  std::optional<std::string> restore_as_id;
  static std::expected<RestoreArgs, std::string> from_json_value(const Json& v);
};

struct InstallArgs {
  int64_t team_id = 0;
  std::string kind;
  std::string item_id;
  std::string version;
  Blob blob;
  static std::expected<InstallArgs, std::string> from_json_value(const Json& v);
};

// A string argument read where it lies instead of copied (a bundle is
// megabytes of base64): a view into the JSON it was decoded from, so valid
// only while that value lives. A command's arguments live until it answers.
struct JsonTextView {
  std::string_view text;
  static std::expected<JsonTextView, std::string> from_json_value(const Json& v);
};

struct InstallBundleArgs {
  int64_t team_id = 0;
  std::string kind;
  std::string item_id;
  std::string version;
  JsonTextView bundle_b64;
  std::optional<std::string> expected_sha256;
  static std::expected<InstallBundleArgs, std::string> from_json_value(const Json& v);
};

}  // namespace orvane::team_space
