#include "util/utf8.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Utf8, ValidatesAndReplacesBrokenSequences) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case kCases[] = {
      {"plain", true, "plain"},
      {"\xE4\xB8\xAD\xF0\x9F\x98\x80", true, "\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + r + "b"},
      {"\xC0\xAF", false, r + r},            // overlong encoding
      {"\xED\xA0\x80", false, r + r + r},    // surrogate half: lead byte, then two strays
      {"\xE4\xB8", false, r},                // truncated at the end
      {"\xF0\x9F\x98" "x", false, r + "x"},  // truncated in the middle
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(is_valid_utf8(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
}

TEST(Utf8, LowerCasesEveryCodePointAndKeepsBrokenBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"Banana", "banana"},
      {"ÉCLAIR Ä", "éclair ä"},   // two-byte letters
      {"ΣΑΣ", "σασ"},             // Greek
      {"ＡＢ", "ａｂ"},           // full-width
      {"a\xFF" "B", "a\xFF" "b"},  // a broken byte stays as it is
      {"数据", "数据"},           // no case at all
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(utf8_lower(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvane
