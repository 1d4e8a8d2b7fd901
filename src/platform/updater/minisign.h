#pragma once
// Verification of update signatures in the minisign format: Ed25519 over the
// file ("Ed") or over its BLAKE2b-512 hash ("ED"), tied to a key id, plus the
// global signature over the signature and its trusted comment.
#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace orvane::updater {

struct MinisignPublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// Reads the base64 text of a two-line public-key file ("untrusted comment:
// ...", then base64 of "Ed" + key id + key). The error says what is wrong.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view base64_file);

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// Reads the base64 text of a four-line signature file.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view base64_file);

// Checks `data` against the signature file with `public_key_base64`: the key
// ids must match, the signature must cover the data and the global signature
// must cover the signature and the trusted comment. Any failure is an error;
// success returns nothing.
std::expected<void, std::string> verify_minisign(std::span<const uint8_t> data, std::string_view signature_base64,
                                                 std::string_view public_key_base64);

}  // namespace orvane::updater
