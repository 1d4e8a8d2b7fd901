#include "util/sha256.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Fed in any pieces, the streaming digest is the digest of the whole.
TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  std::string data;
  for (int i = 0; i < 200'000; ++i) data += static_cast<char>(i * 131 % 251);
  const std::string whole = sha256_hex(data);
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65536}, data.size()}) {
    SCOPED_TRACE(piece);
    Sha256 h;
    for (size_t at = 0; at < data.size(); at += piece) h.update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(h.finish_hex(), whole);
    // Ready for new data afterwards.
    EXPECT_EQ(h.finish_hex(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  }
}

}  // namespace
}  // namespace orvane
