/*
 * Converts between the team-space records and JSON in both directions. The to_json overloads build
 * answers; where a record has a copying and a taking form, the copying one duplicates the record
 * and calls the other, so its keys are written down once. The from_json_value functions decode
 * arguments, mostly through a RecordSchema that ties field names to members. The JSON names are
 * what callers send and receive, so renaming one changes the interface even if the C++ member
 * stays.
 */
#include "team_space/records.h"

#include <cmath>
#include <initializer_list>

namespace orvane::team_space {
namespace {

// A float field: its value, or null when it is not finite.
Json float_field(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// An object holding these keys in this order, each null, for the taking
// overloads to fill in. A JSON object keeps its members in a vector of pairs
// with constant keys, which copies (not moves) every value each time it
// grows: added one by one, a large value would be copied again.
Json object_with_keys(std::initializer_list<const char*> keys) {
  Json j = Json::object();
  for (const char* key : keys) j[key] = nullptr;
  return j;
}

}  // namespace

// The inner copy is a temporary, which selects the taking overload below; without it this function
// would call itself.
Json to_json(const TeamSpaceSkill& skill) { return to_json(TeamSpaceSkill(skill)); }

Json to_json(TeamSpaceSkill&& skill) {
  // The list must name every key assigned below. One left out would still be added by its
  // assignment, but at the end and by growing the object, which copies the body already in it.
  Json j = object_with_keys({"id", "body", "mtime", "size"});
  j["id"] = std::move(skill.id);
  j["body"] = std::move(skill.body);
  j["mtime"] = float_field(skill.mtime);
  // size is a member of its own, not worked out from body, so it is still right after body has
  // been moved out.
  j["size"] = skill.size;
  return j;
}

// There is only this copying form, so the manifest is duplicated even when the listing around it
// is given up.
Json to_json(const TeamSpaceTool& tool) {
  Json j = Json::object();
  j["id"] = tool.id;
  j["manifest"] = tool.manifest;
  j["mtime"] = float_field(tool.mtime);
  j["size"] = tool.size;
  return j;
}

Json to_json(const TeamSpaceListing& listing) { return to_json(TeamSpaceListing(listing)); }

Json to_json(TeamSpaceListing&& listing) {
  Json j = object_with_keys({"skills", "tools"});
  // Skill bodies are moved into the answer; the tools on the next line are passed without a move
  // because their to_json copies in either case.
  j["skills"] = to_json(std::move(listing.skills));
  j["tools"] = to_json(listing.tools);
  return j;
}

Json to_json(const TrashEntry& entry) {
  Json j = Json::object();
  j["trash_id"] = entry.trash_id;
  j["kind"] = entry.kind;
  j["original_id"] = entry.original_id;
  j["deleted_at"] = entry.deleted_at;
  return j;
}

// kind and version are separate members here, although on disk they are parts of the path that is
// also returned.
Json to_json(const InstalledItem& item) {
  Json j = Json::object();
  j["team_id"] = item.team_id;
  j["kind"] = item.kind;
  j["item_id"] = item.item_id;
  j["version"] = item.version;
  j["path"] = item.path;
  return j;
}

Json to_json(const SnapshotItem& item) { return to_json(SnapshotItem(item)); }

// The base64 content and the manifest can both be large, so they are moved out; the item is left
// with no usable content afterwards.
Json to_json(SnapshotItem&& item) {
  Json j = object_with_keys({"kind", "item_id", "content_b64", "sha256", "manifest"});
  j["kind"] = std::move(item.kind);
  j["item_id"] = std::move(item.item_id);
  j["content_b64"] = std::move(item.content_b64);
  j["sha256"] = std::move(item.sha256);
  j["manifest"] = std::move(item.manifest);
  return j;
}

Json to_json(const TeamSpaceSnapshot& snapshot) { return to_json(TeamSpaceSnapshot(snapshot)); }

// The items hold the file contents and are moved; the installed entries are a few short fields
// each and are copied.
Json to_json(TeamSpaceSnapshot&& snapshot) {
  Json j = object_with_keys({"items", "installed"});
  j["items"] = to_json(std::move(snapshot.items));
  j["installed"] = to_json(snapshot.installed);
  return j;
}

Json to_json(const SnapshotPushResult& result) {
  Json j = Json::object();
  j["synced_items"] = result.synced_items;
  j["synced_installed"] = result.synced_installed;
  j["status"] = result.status;
  return j;
}

// Accepts two forms. A string is taken byte for byte, with no base64 decoding; otherwise the value
// has to decode as an array of bytes, so [72, 105] gives the two bytes "Hi".
std::expected<Blob, std::string> Blob::from_json_value(const Json& v) {
  if (v.is_string()) return Blob{v.get<std::string>()};
  auto bytes = decode_json<std::vector<uint8_t>>(v);
  if (!bytes) return std::unexpected(bytes.error());
  return Blob{std::string(bytes->begin(), bytes->end())};
}

std::expected<PutSkillArgs, std::string> PutSkillArgs::from_json_value(const Json& v) {
  // Built on the first call and reused after that; C++ makes this initialisation safe across
  // threads. The other schemas below work the same way.
  static const auto schema = RecordSchema<PutSkillArgs>("PutSkillArgs")
                                 .required("id", &PutSkillArgs::id)
                                 .required("body", &PutSkillArgs::body)
                                 .required("expected_mtime", &PutSkillArgs::expected_mtime);
  return schema.decode(v);
}

std::expected<PutToolArgs, std::string> PutToolArgs::from_json_value(const Json& v) {
  static const auto schema = RecordSchema<PutToolArgs>("PutToolArgs")
                                 .required("id", &PutToolArgs::id)
                                 .required("manifest", &PutToolArgs::manifest)
                                 .required("expected_mtime", &PutToolArgs::expected_mtime);
  return schema.decode(v);
}

std::expected<RestoreArgs, std::string> RestoreArgs::from_json_value(const Json& v) {
  static const auto schema = RecordSchema<RestoreArgs>("RestoreArgs")
                                 .required("kind", &RestoreArgs::kind)
                                 .required("trash_id", &RestoreArgs::trash_id)
                                 .optional("restore_as_id", &RestoreArgs::restore_as_id);
  return schema.decode(v);
}

std::expected<InstallArgs, std::string> InstallArgs::from_json_value(const Json& v) {
  static const auto schema = RecordSchema<InstallArgs>("InstallArgs")
                                 .required("team_id", &InstallArgs::team_id)
                                 .required("kind", &InstallArgs::kind)
                                 .required("item_id", &InstallArgs::item_id)
                                 .required("version", &InstallArgs::version)
                                 .required("blob", &InstallArgs::blob);
  return schema.decode(v);
}

std::expected<JsonTextView, std::string> JsonTextView::from_json_value(const Json& v) {
  // A value of another type is refused with the text a copied string gets.
  if (!v.is_string()) return std::unexpected(decode_json<std::string>(v).error());
  // get_ref gives a reference to the string inside v, not a copy, which spares duplicating a large
  // text. That reference holds only while v is alive and unchanged.
  return JsonTextView{v.get_ref<const std::string&>()};
}

std::expected<InstallBundleArgs, std::string> InstallBundleArgs::from_json_value(const Json& v) {
  static const auto schema = RecordSchema<InstallBundleArgs>("InstallBundleArgs")
                                 .required("team_id", &InstallBundleArgs::team_id)
                                 .required("kind", &InstallBundleArgs::kind)
                                 .required("item_id", &InstallBundleArgs::item_id)
                                 .required("version", &InstallBundleArgs::version)
                                 .required("bundle_b64", &InstallBundleArgs::bundle_b64)
                                 .optional("expected_sha256", &InstallBundleArgs::expected_sha256);
  return schema.decode(v);
}

}  // namespace orvane::team_space
