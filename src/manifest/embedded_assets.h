#pragma once
// The web front end compiled into the program: a perfect-hash table from
// asset key ("/index.html", "/assets/index-<hash>.js", ...) to the file's
// Brotli stream, generated at build time from frontend/dist. The platform's
// asset scheme serves it; nothing of the user interface is read from disk.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/phf.h"

namespace orvane {

inline constexpr char kAssetScheme[] = "orvane";  // pages are served as orvane://localhost/<path>
inline constexpr char kAssetOrigin[] = "orvane://localhost";

struct EmbeddedAssetEntry {
  std::string_view key;             // path below dist with a leading "/"
  std::span<const uint8_t> stored;  // the file as one Brotli stream
};

// Constant data; the spans point at static storage.
struct EmbeddedAssetTable {
  uint64_t hash_key = 0;
  std::span<const PhfDisplacement> displacements;
  std::span<const EmbeddedAssetEntry> entries;
};

// The table generated for this build: always the whole front end, since the
// build fails without it.
const EmbeddedAssetTable& embedded_asset_table();

// Looks up a key, compared byte for byte, and decompresses its stream into a
// new buffer. nullopt when the key is absent or its stream does not
// decompress. Thread-safe; nothing is cached.
std::optional<std::vector<uint8_t>> lookup_embedded_asset(const EmbeddedAssetTable& table, std::string_view key);

struct ResolvedAsset {
  std::string key;           // the key that was found, e.g. "/index.html"
  std::string content_type;  // by the key's extension
  std::vector<uint8_t> bytes;
};

// Turns a requested path (the URL's path, without query or fragment) into a
// key: strip the leading "/", use "index.html" when empty, key = "/" + that.
// Looks that key up, then the key with ".html" appended, then with
// "/index.html" appended, then "/index.html"; nullopt when all are missing.
std::optional<ResolvedAsset> resolve_embedded_asset(const EmbeddedAssetTable& table, std::string_view request_path);
std::optional<ResolvedAsset> resolve_embedded_asset(std::string_view request_path);

}  // namespace orvane
