// A stream of outside text read piece by piece: decoded and blanked as the
// pieces arrive, whatever their boundaries, as the whole would be.
#include "util/secret_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/utf8.h"

namespace orvane {
namespace {

constexpr char kBlank[] = "<redacted>";

// A read that ends inside a character of a secret: the character is decoded
// once its bytes are all there, so the secret is found (decoded piece by
// piece, each half became U+FFFD and the rest of the password showed).
TEST(SecretStream, ACharacterSplitAcrossReadsIsDecodedWhole) {
  const SecretValues secrets(std::vector<std::string>{"p\xc3\xa4sswort-geheim"});
  SecretStream stream(secrets, kBlank);
  std::string out;
  stream.feed("ERROR: p\xc3", out);
  EXPECT_EQ(out, "ERROR: ");
  stream.feed("\xa4sswort-geheim!\n\xe2\x82", out);
  stream.feed("\xac\n", out);
  stream.finish(out);
  EXPECT_EQ(out, "ERROR: <redacted>!\n\xe2\x82\xac\n");
}

// Bytes that can never become a character are replaced at once; a sequence
// the stream ends inside is replaced at its end.
TEST(SecretStream, InvalidBytesAreReplaced) {
  const SecretValues secrets(std::vector<std::string>{"hunter2"});
  SecretStream stream(secrets, kBlank);
  std::string out;
  stream.feed("a\xff", out);
  EXPECT_EQ(out, "a\xef\xbf\xbd");
  stream.feed("b\xe0\x80", out);  // no sequence begins E0 80
  EXPECT_EQ(out, "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd");
  stream.feed("c\xf0\x9f", out);
  EXPECT_FALSE(stream.empty());
  stream.finish(out);
  EXPECT_EQ(out, "a\xef\xbf\xbd" "b\xef\xbf\xbd\xef\xbf\xbd" "c\xef\xbf\xbd");
  EXPECT_TRUE(stream.empty());
}

TEST(SecretStream, HoldsBackWhatMayBeginASecretUntilTheNextReadTells) {
  const SecretValues secrets(std::vector<std::string>{"hunter2 "});
  SecretStream stream(secrets, kBlank);
  std::string out;
  stream.feed("pw hunter2%2", out);
  EXPECT_EQ(out, "pw ");
  EXPECT_TRUE(stream.holding());
  stream.feed("0 and hunter", out);
  EXPECT_EQ(out, "pw <redacted> and ");
  stream.feed("3\n", out);
  EXPECT_EQ(out, "pw <redacted> and hunter3\n");
  EXPECT_FALSE(stream.holding());
}

// Every way of cutting a text into reads gives what the whole text gives.
TEST(SecretStream, AnyCutGivesTheWholeTextsResult) {
  const std::vector<std::string> values = {"p\xc3\xa4ss \xf0\x9f\x98\x80", "tok-123"};
  const SecretValues secrets(values);
  const std::string text = "x p\xc3\xa4ss \xf0\x9f\x98\x80, p%C3%A4ss+\\ud83d\\ude00 \xff tok-12 tok-123\xe2\x82\xac\n"
                           "p\\u00e4ss\\u0020\xf0\x9f\x98\x80\xc3";
  const std::string whole = secrets.redact(utf8_lossy(text), kBlank);
  for (size_t piece = 1; piece <= 13; ++piece) {
    SCOPED_TRACE(piece);
    SecretStream stream(secrets, kBlank);
    std::string out;
    for (size_t at = 0; at < text.size(); at += piece) stream.feed(text.substr(at, piece), out);
    stream.finish(out);
    EXPECT_EQ(out, whole);
  }
}

}  // namespace
}  // namespace orvane
