/*
 * Checks data against a minisign signature and public key, each given as a base64-encoded minisign
 * file. verify_minisign parses both, compares their key ids, then verifies two Ed25519 signatures
 * with libsodium: one over the data or its hash, one over the first signature together with the
 * trusted comment. Each failure returns an error text, and success carries no value.
 */
#include "platform/updater/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/updater/updater_texts.h"
#include "util/base64.h"

namespace orvane::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

void init_sodium() {
  static std::once_flag once;
  // Runs the initialisation once even when several threads verify at the same time; a failure ends
  // the process instead of returning an error.
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no safe way to verify anything without it
  });
}

// The views point into `text`, which must outlive them. A final newline adds no empty line:
// "a\r\nb\n" gives "a" and "b", while "a\n\n" gives "a" and "".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::expected<std::string, std::string> decode_text(std::string_view base64_text) {
  // Only whitespace at the two ends is dropped, such as a file's last newline; any inside is left
  // for base64_decode to judge. The cast matters because isspace is undefined for negative char
  // values.
  std::string_view trimmed = base64_text;
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
  auto bytes = base64_decode(trimmed);
  if (!bytes) return std::unexpected(bytes.error());
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file) {
  auto text = decode_text(base64_file);
  if (!text) return std::unexpected(texts::kBadPublicKey + text.error());
  const auto lines = lines_of(*text);
  // Checked before lines[1] is read; further lines are ignored.
  if (lines.size() < 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string(texts::kBadPublicKey) + "expected a comment line and a key line");
  }
  const auto blob = base64_decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, which the fixed offsets 2 and 10 below
  // rely on.
  if (!blob || blob->size() != 42) return std::unexpected(std::string(texts::kBadPublicKey) + "bad key line");
  if ((*blob)[0] != 'E' || (*blob)[1] != 'd') {
    return std::unexpected(std::string(texts::kBadPublicKey) + "unsupported key algorithm");
  }
  MinisignPublicKey key;
  std::copy_n(blob->begin() + 2, 8, key.key_id.begin());
  std::copy_n(blob->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file) {
  auto text = decode_text(base64_file);
  if (!text) return std::unexpected(texts::kBadSignature + text.error());
  const auto lines = lines_of(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string(texts::kBadSignature) + "expected four lines with two comments");
  }
  const auto blob = base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  if (!blob || blob->size() != 74) return std::unexpected(std::string(texts::kBadSignature) + "bad signature line");
  MinisignSignature sig;
  // The case of the second letter decides what was signed: "Ed" means the data itself, "ED" its
  // hash. verify_minisign branches on this flag.
  if ((*blob)[0] == 'E' && (*blob)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*blob)[0] == 'E' && (*blob)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return std::unexpected(std::string(texts::kBadSignature) + "unsupported signature algorithm");
  }
  std::copy_n(blob->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(blob->begin() + 10, 64, sig.signature.begin());
  // The prefix is cut off because the global signature covers only the text after it. The copy is
  // needed since `lines` points into the local `text`.
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return std::unexpected(std::string(texts::kBadSignature) + "bad global signature line");
  }
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

std::expected<void, std::string> verify_minisign(std::span<const uint8_t> data, std::string_view signature_base64,
                                                 std::string_view public_key_base64) {
  init_sodium();
  auto key = parse_minisign_public_key(public_key_base64);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_minisign_signature(signature_base64);
  if (!sig) return std::unexpected(sig.error());
  // Gives a signature made with another key its own message, where the check below could only
  // report a mismatch.
  if (sig->key_id != key->key_id) return std::unexpected(texts::kKeyIdMismatch);

  // Despite its name, 0 means the signature matches and anything else means failure.
  int ok;
  if (sig->prehashed) {
    // The full 64-byte BLAKE2b output without a key is what minisign signs in this mode; another
    // digest length would give a different hash and fail each signature.
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig->signature.data(), digest.data(), digest.size(), key->key.data());
  } else {
    ok = crypto_sign_verify_detached(sig->signature.data(), data.data(), data.size(), key->key.data());
  }
  if (ok != 0) return std::unexpected(texts::kSignatureMismatch);

  // Rebuilds the message of the global signature: the 64 raw signature bytes followed by the
  // comment, with no separator. This ties the comment to this signature, so changing either one
  // fails here.
  std::vector<uint8_t> global_message(sig->signature.begin(), sig->signature.end());
  global_message.insert(global_message.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (crypto_sign_verify_detached(sig->global_signature.data(), global_message.data(), global_message.size(),
                                  key->key.data()) != 0) {
    return std::unexpected(texts::kGlobalSignatureMismatch);
  }
  return {};
}

}  // namespace orvane::updater
