/*
 * Pins down two pure string helpers by exact result: decoding base64 terminal input to bytes or an
 * error text, and quoting a value for a POSIX shell.
 */
#include "ssh/terminal_input.h"

#include <gtest/gtest.h>

#include "ssh/remote_command.h"

namespace orvane::ssh {
namespace {

TEST(DecodeTerminalInput, AcceptsOnlyCanonicalPaddedBase64) {
  struct Case {
    std::string in;
    // nullopt marks input that must be rejected; an empty string still means success.
    std::optional<std::string> bytes;  // expected bytes
    std::string error;                 // expected error when no bytes
  };
  // Symbols are reported by decimal character code and zero-based offset. Unused low bits before
  // padding must be zero: in "YR==", R is 17 (010001) and only its top two bits carry data, so the
  // leftover 0001 is refused, while Q (010000) passes.
  const Case cases[] = {
      {"", std::string(), ""},
      {"YWJj", "abc", ""},
      {"YWJjZA==", "abcd", ""},
      {"YWJjZGU=", "abcde", ""},
      {"G1tB", "\x1b[A", ""},
      {"abc", std::nullopt, "Invalid padding"},
      {"YQ", std::nullopt, "Invalid padding"},
      {"YQ=", std::nullopt, "Invalid padding"},
      {"Y", std::nullopt, "Invalid input length: 1"},
      {"YWJjZ", std::nullopt, "Invalid input length: 5"},
      {"YWJj\n", std::nullopt, "Invalid symbol 10, offset 4."},
      {"YW!j", std::nullopt, "Invalid symbol 33, offset 2."},
      {"Y===", std::nullopt, "Invalid symbol 61, offset 1."},
      {"YQ=a", std::nullopt, "Invalid symbol 61, offset 2."},
      {"YQ==YWJj", std::nullopt, "Invalid symbol 61, offset 2."},
      {"YR==", std::nullopt, "Invalid last symbol 82, offset 1."},
      {"YWI=", "ab", ""},
      {"YWJ=", std::nullopt, "Invalid last symbol 74, offset 2."},
      {"YW-j", std::nullopt, "Invalid symbol 45, offset 2."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = decode_terminal_input(c.in);
    if (c.bytes) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(std::string(r->begin(), r->end()), *c.bytes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(ShellQuote, WrapsEveryValueInSingleQuotes) {
  EXPECT_EQ(shell_quote(""), "''");
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  // A single quote cannot be escaped inside single quotes, so the quoting closes, adds it in
  // double quotes and reopens.
  EXPECT_EQ(shell_quote("a'b"), "'a'\"'\"'b'");
  EXPECT_EQ(shell_quote(" $HOME\\`x`\n*"), "' $HOME\\`x`\n*'");
}

}  // namespace
}  // namespace orvane::ssh
