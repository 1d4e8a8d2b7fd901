#pragma once
// The MIME type the asset scheme sends for an embedded file, by extension.
#include <string>
#include <string_view>

namespace orvane {

// Case-insensitive on the extension; "application/octet-stream" when unknown.
std::string content_type_for_path(std::string_view path);

}  // namespace orvane
