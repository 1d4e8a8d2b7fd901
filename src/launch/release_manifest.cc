/*
 * Reads release manifests from JSON text and writes them back in the cache form. Reading goes in
 * stages: a parser callback notes repeated keys, typed readers then check each field's presence
 * and type, and the rules for values used in file names come last. The first failure ends the read
 * with its text, so a caller gets a complete manifest or an error.
 */
#include "launch/release_manifest.h"

#include <set>

#include "util/json.h"
#include "util/json_decode.h"

namespace orvane::launch {
namespace {

constexpr size_t kSha256PrefixLength = 12;
// Only these keys are watched for repeats; an unknown key may occur twice and is still ignored.
const std::set<std::string, std::less<>> kKnownKeys = {"version", "url", "sha256", "size", "requirementsSha256",
                                                        "platform"};

std::expected<std::string, std::string> text_field(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected(missing_field_text(key));
  if (!it->is_string()) return std::unexpected(invalid_type_text(*it, "a string"));
  return it->get<std::string>();
}

std::expected<std::optional<std::string>, std::string> optional_text_field(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  // Absent and null are the same here, so the nulls that serialize_release_manifest writes read
  // back as empty optionals.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return std::unexpected(invalid_type_text(*it, "a string"));
  return std::optional<std::string>(it->get<std::string>());
}

std::expected<std::optional<uint64_t>, std::string> optional_size_field(const Json& object) {
  const auto it = object.find("size");
  if (it == object.end() || it->is_null()) return std::optional<uint64_t>();
  // The parser stores an integer literal without a minus sign as unsigned, so 5 passes while -5,
  // 5.0 and a number beyond 64 bits are refused.
  if (!it->is_number_unsigned()) return std::unexpected(invalid_type_text(*it, "u64"));
  return std::optional<uint64_t>(it->get<uint64_t>());
}

bool has_separator(std::string_view text) { return text.find_first_of("/\\") != std::string_view::npos; }

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

std::string_view kind_name(PackageKind kind) { return kind == PackageKind::kApp ? "app" : "runtime"; }

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_safe_name_part(std::string_view text) {
  // ".." is refused anywhere in the text, not only as a whole name: "1.2" passes, "1..2" does not.
  if (text.empty() || has_separator(text) || text.find("..") != std::string_view::npos) return false;
  // The unsigned type matters: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // fail the < 0x20 test.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view sha256_prefix(std::string_view sha256) { return sha256.substr(0, kSha256PrefixLength); }

std::expected<ServerReleaseManifest, std::string> parse_release_manifest(std::string_view text) {
  // Known keys given twice are refused; the parser keeps only the last value,
  // so they are caught while parsing.
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  auto callback = [&](int depth, nlohmann::ordered_json::parse_event_t event, Json& parsed) {
    // Depth 1 means the outer object's own keys, so a "url" inside a nested object is not counted.
    if (event == nlohmann::ordered_json::parse_event_t::key && depth == 1 && !duplicate) {
      const std::string key = parsed.get<std::string>();
      // insert reports false for a key already seen: with version, url, version, the third key
      // sets `duplicate`, and later repeats leave it alone.
      if (kKnownKeys.contains(key) && !seen.insert(key).second) duplicate = key;
    }
    // Returning false would make the parser drop the value.
    return true;
  };
  const auto parsed = parse_json_text(text, callback);
  if (!parsed) {
    return std::unexpected(parsed.error().too_deep ? parsed.error().message : std::string("not a JSON document"));
  }
  const Json& doc = *parsed;
  if (duplicate) return std::unexpected(duplicate_field_text(*duplicate));
  if (!doc.is_object()) return std::unexpected(invalid_type_text(doc, "struct ServerReleaseManifest"));

  ServerReleaseManifest m;
  auto version = text_field(doc, "version");
  if (!version) return std::unexpected(version.error());
  auto url = text_field(doc, "url");
  if (!url) return std::unexpected(url.error());
  auto sha256 = text_field(doc, "sha256");
  if (!sha256) return std::unexpected(sha256.error());
  auto size = optional_size_field(doc);
  if (!size) return std::unexpected(size.error());
  auto requirements = optional_text_field(doc, "requirementsSha256");
  if (!requirements) return std::unexpected(requirements.error());
  auto platform = optional_text_field(doc, "platform");
  if (!platform) return std::unexpected(platform.error());

  // The two checks differ: an empty sha256 passes here, an empty version does not.
  if (!is_safe_name_part(*version)) return std::unexpected(std::string("version is not usable in a file name"));
  if (has_separator(*sha256)) return std::unexpected(std::string("sha256 holds a path separator"));
  m.version = std::move(*version);
  m.url = std::move(*url);
  m.sha256 = std::move(*sha256);
  m.size = *size;
  m.requirements_sha256 = std::move(*requirements);
  m.platform = std::move(*platform);
  return m;
}

std::string serialize_release_manifest(const ServerReleaseManifest& manifest) {
  Json j = Json::object();
  j["version"] = manifest.version;
  j["url"] = manifest.url;
  j["sha256"] = manifest.sha256;
  j["size"] = manifest.size ? Json(*manifest.size) : Json(nullptr);
  j["requirementsSha256"] = optional_json(manifest.requirements_sha256);
  j["platform"] = optional_json(manifest.platform);
  return j.dump(2) + "\n";
}

}  // namespace orvane::launch
