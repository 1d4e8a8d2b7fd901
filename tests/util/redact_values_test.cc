// Known secrets blanked in outside text, in the spellings scripts and
// services print them: as they are, inside URLs and inside JSON.
#include "util/redact_values.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

constexpr char kR[] = "<redacted>";
const std::string kToken = "Zk3_q-9aTTx0bVw1ZpQy7RrLmN2oP4sUvW6xY8zA1bC";
const std::string kPassword = "s3cret pass'word/ü";

std::string redact(std::string_view text, bool cut_at_end = false) {
  const std::vector<std::string> values = {kToken, kPassword};
  return redact_values(text, values, kR, cut_at_end);
}

TEST(RedactValues, EverySpellingOfAKnownValueIsBlanked) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"bare", "ERROR: the service refused the desktop token " + kToken + " (401)",
       "ERROR: the service refused the desktop token <redacted> (401)"},
      {"query", "open http://127.0.0.1:8765/?desktop_token=" + kToken + "&x=1",
       "open http://127.0.0.1:8765/?desktop_token=<redacted>&x=1"},
      {"fragment route", "open http://127.0.0.1:8765/#/?desktop_token=" + kToken,
       "open http://127.0.0.1:8765/#/?desktop_token=<redacted>"},
      {"ws URL", "ws://127.0.0.1:8765/ws?desktop_token=" + kToken, "ws://127.0.0.1:8765/ws?desktop_token=<redacted>"},
      {"JSON-escaped URL", R"({"url":"http:\/\/127.0.0.1:8765\/?desktop_token=)" + kToken + R"("})",
       R"({"url":"http:\/\/127.0.0.1:8765\/?desktop_token=<redacted>"})"},
      {"trace of a header", "+ curl -H 'X-Orvane-Desktop-Token: " + kToken + "' http://127.0.0.1:8765/health",
       "+ curl -H 'X-Orvane-Desktop-Token: <redacted>' http://127.0.0.1:8765/health"},
      {"password as it is", "login alice / " + kPassword + ".", "login alice / <redacted>."},
      {"password in JSON, slash escaped", R"({"password":"s3cret pass'word\/ü"})", R"({"password":"<redacted>"})"},
      {"password in JSON, ASCII only", R"({"password":"s3cret pass'word\/\u00FC"})", R"({"password":"<redacted>"})"},
      {"password percent-encoded", "p=s3cret%20pass%27word%2F%C3%BC&u=alice", "p=<redacted>&u=alice"},
      {"password percent-encoded, lower case", "p=s3cret%20pass%27word%2f%c3%bc", "p=<redacted>"},
      {"password form-encoded", "p=s3cret+pass%27word%2F%C3%BC", "p=<redacted>"},
      {"password in a URL in JSON", R"("http:\/\/h\/login?p=s3cret%20pass'word\/%C3%BC")", R"("http:\/\/h\/login?p=<redacted>")"},
      {"twice on a line", kToken + " " + kToken, "<redacted> <redacted>"},
      {"nothing secret", "[install] started on port 8765", "[install] started on port 8765"},
      {"only a beginning, mid-text", "s3cret pass is not it", "s3cret pass is not it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(redact(c.text), c.want);
  }
}

TEST(RedactValues, CharactersJsonEscapesSeveralWays) {
  struct Case {
    const char* name;
    std::string value;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // Either reading of each backslash must be tried: "\\\\" is one
      // escaped backslash or the beginning of two plain ones.
      {"backslashes", R"(a\b\\c)", R"(x "a\\b\\\\c" y)", R"(x "<redacted>" y)"},
      {"quote and controls", "q\"t\tn\n", R"(x "q\"t\tn\n" y)", R"(x "<redacted>" y)"},
      {"beyond the BMP", "k😀y", R"(x "k\ud83d\ude00y" y)", R"(x "<redacted>" y)"},
      {"a byte that is not UTF-8", "b\xffz", "x b\xffz y", "x <redacted> y"},
      {"a byte that is not UTF-8, percent-encoded", "b\xffz", "x b%FFz y", "x <redacted> y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> values = {c.value};
    EXPECT_EQ(redact_values(c.text, values, kR), c.want);
  }
}

TEST(RedactValues, LongestValueWinsAndEmptyValuesAreIgnored) {
  const std::vector<std::string> values = {"", "abc", "abcdef"};
  EXPECT_EQ(redact_values("x abcdef abc y", values, kR), "x <redacted> <redacted> y");
  EXPECT_EQ(redact_values("nothing here", std::vector<std::string>{""}, kR), "nothing here");
}

TEST(RedactValues, ATextEndingInTheBeginningOfAValueIsCutThereWhenAsked) {
  EXPECT_EQ(redact("token " + kToken.substr(0, 10), true), "token <redacted>");
  EXPECT_EQ(redact("token " + kToken.substr(0, 10), false), "token " + kToken.substr(0, 10));
  EXPECT_EQ(redact("p=s3cret%20pa", true), "p=<redacted>");
  // Only at the end: a beginning followed by something else is no value.
  EXPECT_EQ(redact("s3cret pass is not it", true), "s3cret pass is not it");
}

// A stream's text may end inside an escape or a character: what there is of
// a value's spelling counts as its beginning, so an unfinished line shown
// while the rest is on its way shows none of it. Each case has a twin whose
// end does not agree with the value, left as it is.
TEST(RedactValues, ATextEndingInsideAnEscapeOfAValueIsCutThere) {
  struct Case {
    const char* name;
    std::string value;
    std::string text;
    bool cut;
  };
  const Case cases[] = {
      {"percent escape, one digit", "hunter2 ", "x hunter2%2", true},
      {"percent escape, other digit", "hunter2 ", "x hunter2%3", false},
      {"percent escape, no digit", "hunter2 ", "x hunter2%", true},
      {"\\u escape begun", "s3c\xc3\xa9", R"(x s3c\u00)", true},
      {"\\u escape disagreeing", "s3c\xc3\xa9", R"(x s3c\u01)", false},
      {"backslash alone", "ab\n", R"(x ab\)", true},
      {"lone high surrogate", "k\xf0\x9f\x98\x80y", R"(x k\ud83d)", true},
      {"low surrogate begun", "k\xf0\x9f\x98\x80y", R"(x k\ud83d\uDE)", true},
      {"other high surrogate", "k\xf0\x9f\x98\x80y", R"(x k\ud83e)", false},
      {"inside a character's bytes", "p\xc3\xa4ss", "x p%C3", true},
      {"inside a character's raw bytes", "p\xc3\xa4ss", "x p\xc3", true},
      {"short escape of another character", "ab\n", R"(x ab\t)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> values = {c.value};
    EXPECT_EQ(redact_values(c.text, values, kR, true), c.cut ? "x <redacted>" : c.text);
    // Only at the end, and only when asked.
    EXPECT_EQ(redact_values(c.text, values, kR, false), c.text);
  }
}

// A value that begins inside another (a token printed right after the start
// of a password that ends with the token's beginning) leaves no rest of
// either; occurrences apart stay apart.
TEST(RedactValues, OverlappingValuesAreBlankedAsTheirUnion) {
  const std::string password = "xy" + kToken.substr(0, 4);
  const std::vector<std::string> values = {password, kToken};
  EXPECT_EQ(redact_values("a xy" + kToken + " b", values, kR), "a <redacted> b");
  EXPECT_EQ(redact_values("a xy%5A" + kToken.substr(1) + " b", values, kR), "a <redacted> b");
  // The token's beginning after a password, going no further, is no token.
  EXPECT_EQ(redact_values("a " + password + "_" + " " + password + kToken.substr(4), values, kR),
            "a <redacted>_ <redacted>");
  EXPECT_EQ(redact_values("a " + password + " " + kToken + " b", values, kR), "a <redacted> <redacted> b");
}

// A stream blanked piece by piece: each piece gives the start that nothing
// after it can change, and the pieces with the end make what blanking the
// whole text gives, wherever the text is cut.
TEST(RedactValues, SettledPiecesMakeTheWholeBlankedText) {
  const SecretValues values(std::vector<std::string>{kToken, kPassword, "ab", "abcd"});
  const std::string text = "x " + kToken + " s3cret%20pass%27word\\/\\u00fc; abc abcd ab" + kToken.substr(0, 5) +
                           "\n" + kPassword + "?";
  const std::string whole = values.redact(text, kR);
  for (size_t piece = 1; piece <= 9; ++piece) {
    SCOPED_TRACE(piece);
    std::string out;
    std::string held;
    for (size_t at = 0; at < text.size(); at += piece) {
      held += text.substr(at, piece);
      held.erase(0, values.redact_settled(held, kR, out));
    }
    out += values.redact(held, kR);
    EXPECT_EQ(out, whole);
  }
  // What may be the beginning of a value waits.
  std::string out;
  EXPECT_EQ(values.redact_settled("token " + kToken.substr(0, 10), kR, out), 6u);
  EXPECT_EQ(out, "token ");
  out.clear();
  EXPECT_EQ(values.redact_settled("p=s3cret%2", kR, out), 2u);
  // A finished value that a longer one may go on from waits as well.
  out.clear();
  EXPECT_EQ(values.redact_settled("x ab", kR, out), 2u);
  out.clear();
  EXPECT_EQ(values.redact_settled("x abcd y", kR, out), 8u);
  EXPECT_EQ(out, "x <redacted> y");
}

}  // namespace
}  // namespace orvane
