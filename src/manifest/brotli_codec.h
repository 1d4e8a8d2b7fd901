#pragma once
// Brotli (RFC 7932) streams of the embedded front end: compressed once at
// build time, decompressed on every request.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace orvane {

// Decompresses one complete stream into a new buffer; nullopt when the stream
// is truncated, malformed or followed by stray bytes.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream);

// Compresses at the highest quality (build-time use: the generator and tests).
std::vector<uint8_t> brotli_compress(std::span<const uint8_t> plain);

}  // namespace orvane
