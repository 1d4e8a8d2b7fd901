#pragma once
// ServerReleaseManifest: one release of one package kind as the release
// server publishes it (version, package URL, SHA-256, ...), how it is read
// from the server's answer or a cache file, and how a cache file is written.
//
// Values of a manifest end up in file names (the package cache) and remote
// paths, so the reader refuses a version that could leave its place in a
// path, and the path builders accept only a checksum that is exactly 64
// lower-case hexadecimal digits (see package_cache.h).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvane::launch {

struct ServerReleaseManifest {
  std::string version;
  std::string url;     // absolute URL of the package (.tar.gz)
  std::string sha256;  // meant to be 64 lower-case hex digits; compared byte for byte
  std::optional<uint64_t> size;
  std::optional<std::string> requirements_sha256;
  std::optional<std::string> platform;  // carried and cached, never compared
  bool operator==(const ServerReleaseManifest&) const = default;
};

// The two package kinds of the split form.
enum class PackageKind { kApp, kRuntime };
// "app" or "runtime".
std::string_view kind_name(PackageKind kind);

// Reads one manifest document (JSON keys version, url, sha256, size,
// requirementsSha256, platform). One object, nothing but white space after
// it; unknown keys ignored; a missing required key, a known key given twice
// or a value of the wrong type rejects it (size: a non-negative integer or
// null). A version that is empty, holds "/", "\", "..", or a control
// character, and a sha256 that holds "/" or "\", reject it too. The error
// text is for tests and diagnostics; users see a fixed decoding text instead.
std::expected<ServerReleaseManifest, std::string> parse_release_manifest(std::string_view text);

// The cache file form: two-space pretty JSON, keys in the order above,
// absent fields as null, then one line feed.
std::string serialize_release_manifest(const ServerReleaseManifest& manifest);

// Exactly 64 characters of 0-9 and a-f.
bool is_sha256_hex(std::string_view text);

// True when `text` can be a part of a file name without changing the path it
// is in: not empty, no "/", "\", "..", and no control character.
bool is_safe_name_part(std::string_view text);

// The first 12 characters of a checksum (all of it when shorter).
std::string_view sha256_prefix(std::string_view sha256);

}  // namespace orvane::launch
