#pragma once
// One output stream of outside code (a script's standard output, say), read
// piece by piece, decoded and blanked as it arrives. A read may end anywhere:
// inside a UTF-8 sequence, inside an escape, inside a secret. Nothing of a
// secret leaves before the stream has shown whether it is one, and a
// character is decoded once its bytes are all there, so the pieces of text
// given out make the text the whole stream would give.
//
// Not thread-safe: one SecretStream belongs to one reader.
#include <string>
#include <string_view>

#include "util/redact_values.h"

namespace orvane {

class SecretStream {
 public:
  // `secrets` must outlive the stream. Each occurrence of one (as
  // SecretValues finds them) is replaced by `replacement`.
  SecretStream(const SecretValues& secrets, std::string replacement)
      : secrets_(secrets), replacement_(std::move(replacement)) {}

  // Takes the next piece of the stream's bytes and appends to `out` the text
  // that is settled now: decoded as UTF-8 (invalid sequences replaced by
  // U+FFFD), the secrets blanked. A sequence the piece ends inside waits for
  // the next piece, and so does text that may be the beginning of a secret.
  void feed(std::string_view bytes, std::string& out);

  // At the stream's end: appends the rest (an unfinished sequence replaced).
  void finish(std::string& out);

  // True when text is held back because it may be the beginning of a secret.
  bool holding() const { return !held_.empty(); }
  // True when nothing is held back (no text, no part of a character).
  bool empty() const { return held_.empty() && carry_.empty(); }

 private:
  const SecretValues& secrets_;
  std::string replacement_;
  // The bytes of a UTF-8 sequence that the last piece ended inside.
  std::string carry_;
  // Decoded text that may be the beginning of a secret.
  std::string held_;
};

}  // namespace orvane
