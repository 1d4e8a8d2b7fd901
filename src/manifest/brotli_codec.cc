/*
 * Wraps the Brotli library's C interface. Decoding goes through a fixed 64 KiB buffer because the
 * plain size is not known beforehand; encoding is one call into a buffer of worst-case size. An
 * empty vector from the encoder means failure, since even empty input yields a non-empty stream.
 */
#include "manifest/brotli_codec.h"

#include <brotli/decode.h>
#include <brotli/encode.h>

#include <memory>

namespace orvane {

std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;

  std::vector<uint8_t> out;
  size_t available_in = stream.size();
  const uint8_t* next_in = stream.data();
  uint8_t buffer[64 * 1024];
  for (;;) {
    size_t available_out = sizeof buffer;
    uint8_t* next_out = buffer;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is examined, because the call that reports success can also
    // deliver the last bytes.
    out.insert(out.end(), buffer, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (available_in != 0) return std::nullopt;  // bytes after the end of the stream
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The decoder has advanced next_in and available_in itself; only the output buffer starts
        // over.
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: truncated
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

std::vector<uint8_t> brotli_compress(std::span<const uint8_t> plain) {
  size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  if (size == 0) size = plain.size() + 1024;  // the bound overflowed; the encoder checks the real size
  std::vector<uint8_t> out(size);
  // `size` goes in as the capacity and comes back as the real length, hence the resize below.
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                            plain.data(), &size, out.data()) == BROTLI_FALSE) {
    return {};
  }
  out.resize(size);
  return out;
}

}  // namespace orvane
