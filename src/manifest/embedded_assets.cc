/*
 * Turns a request path into candidate keys, finds each through the perfect hash and decompresses
 * the first hit.
 */
#include "manifest/embedded_assets.h"

#include "manifest/brotli_codec.h"
#include "manifest/content_type.h"

namespace orvane {

std::optional<std::vector<uint8_t>> lookup_embedded_asset(const EmbeddedAssetTable& table, std::string_view key) {
  if (table.displacements.empty() || table.entries.empty()) return std::nullopt;
  const uint32_t index = phf_index(phf_hashes(key, table.hash_key), table.displacements,
                                   static_cast<uint32_t>(table.entries.size()));
  const EmbeddedAssetEntry& entry = table.entries[index];
  // The hash gives an unknown key some slot too, so only this comparison proves a match.
  if (entry.key != key) return std::nullopt;
  return brotli_decompress(entry.stored);
}

std::optional<ResolvedAsset> resolve_embedded_asset(const EmbeddedAssetTable& table, std::string_view request_path) {
  std::string_view path = request_path;
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) path = "index.html";
  const std::string key = "/" + std::string(path);
  // "/docs" tries "/docs", "/docs.html", "/docs/index.html" and "/index.html", so unknown paths
  // get the front page. A stream that fails to decompress also falls through to the next
  // candidate.
  for (std::string candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = lookup_embedded_asset(table, candidate)) {
      // Must precede the move of `candidate` below.
      std::string type = content_type_for_path(candidate);
      return ResolvedAsset{std::move(candidate), std::move(type), std::move(*bytes)};
    }
  }
  return std::nullopt;
}

std::optional<ResolvedAsset> resolve_embedded_asset(std::string_view request_path) {
  return resolve_embedded_asset(embedded_asset_table(), request_path);
}

}  // namespace orvane
