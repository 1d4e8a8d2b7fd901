#pragma once
// Reads a whole local file into memory. The error is the errno value of the
// failed open or read.
#include <expected>
#include <filesystem>
#include <string>

namespace orvane {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

}  // namespace orvane
