#pragma once
// File-type detection for remote_fs_filetype: content signatures first, then
// the name's extension, then "text/plain" for valid UTF-8, else
// "application/octet-stream". Pure; any thread.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace orvane::remote_fs {

std::string detect_mime_type(std::span<const uint8_t> bytes, std::string_view name);

// The extension of a name read as a path ("/" and "\" separate components,
// trailing separators and a final "." component skipped); none for "..",
// ".bashrc" or a name ending in ".".
std::optional<std::string> file_extension(std::string_view name);

// Decodes canonical standard base64, then detect_mime_type. Error:
// "bytes_b64 decode failed: " and the decoder's description.
std::expected<std::string, std::string> detect_mime_type_b64(std::string_view bytes_b64, std::string_view name);

}  // namespace orvane::remote_fs
