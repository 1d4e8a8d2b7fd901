/*
 * Checks base64 against fixed byte strings: encoding in the standard and the URL-safe alphabet,
 * and a decoder that returns an error for input that strays from the padded standard form.
 */
#include "util/base64.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Base64, EncodesBothAlphabets) {
  // The explicit length keeps the NUL byte, where a plain C string would end.
  const std::string bytes("\xfb\xff\xfe\x00\x01", 5);
  const std::span<const uint8_t> span(reinterpret_cast<const uint8_t*>(bytes.data()), 5);
  EXPECT_EQ(base64_encode(span), "+//+AAE=");
  // fb ff fe splits into the six-bit values 62, 63, 63, 62, the two places where the alphabets
  // differ.
  EXPECT_EQ(base64_url_encode_no_pad(span), "-__-AAE");
  EXPECT_EQ(base64_encode(std::string_view("")), "");
}

TEST(Base64, DecodesStrictStandardInput) {
  struct Case {
    std::string input;
    bool ok;
    std::string bytes;
  };
  const Case kCases[] = {
      {"", true, ""},
      {"aGk=", true, "hi"},
      {"aGVsbG8=", true, "hello"},
      {"aGVsbA==", true, "hell"},
      {"+//+AAE=", true, std::string("\xfb\xff\xfe\x00\x01", 5)},
      {"aGk", false, ""},        // length not a multiple of 4
      {"aG k", false, ""},       // white space
      {"-__-AAE=", false, ""},   // URL-safe alphabet
      {"a=Gk", false, ""},       // padding in the middle
      {"aGk=aGk=", false, ""},   // padding before the last quantum
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    auto r = base64_decode(c.input);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
    if (c.ok) EXPECT_EQ(std::string(r->begin(), r->end()), c.bytes);
  }
}

}  // namespace
}  // namespace orvane
