#pragma once
// Reads a whole local file into memory. The error is the errno value of the
// failed open or read.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace orvane {

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// As read_whole_file, for a file that ought to be a regular one (links are
// followed). Anything else but a folder (a FIFO, a socket, a device) is not
// read and gives nullopt: opening a FIFO waits for a writer that may never
// come, and a device may never end. A folder gives EISDIR, as it does to
// read_whole_file.
std::expected<std::optional<std::string>, int> read_regular_file(const std::filesystem::path& path);

}  // namespace orvane
