/*
 * Looks up the lower-cased text after the last dot of the final path segment in a small table.
 */
#include "manifest/content_type.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace orvane {
namespace {

// Keys must be lower case and without a dot. The count must match the rows: a spare empty row
// would match a name ending in "." and return an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTypes{{
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
}};

}  // namespace

std::string content_type_for_path(std::string_view path) {
  const auto slash = path.rfind('/');
  // Directories are cut off first, so the dot in "/v1.2/readme" is not taken for an extension.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  // tolower is undefined for negative values, hence unsigned char.
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace orvane
