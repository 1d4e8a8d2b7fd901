#pragma once
// Lower-case hexadecimal SHA-256 of bytes and of a local file.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane {

std::string sha256_hex(std::string_view bytes);
// Reads the file in 64 KiB pieces, so large packages are never held in memory.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace orvane
