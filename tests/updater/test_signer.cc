/*
 * Builds minisign public-key and signature files in memory from a key pair and key id drawn at
 * random in the constructor. sign() signs the data or its BLAKE2b digest, then signs that
 * signature together with the trusted comment. Base64 is applied twice, to the binary lines and to
 * the whole file text.
 */
#include "updater/test_signer.h"

#include <sodium.h>

#include <cstdio>
#include <vector>

#include "util/base64.h"

namespace orvane::testing {
namespace {

// Prints the bytes last to first, as a little-endian number: 01 02 .. 08 gives 0807060504030201.
std::string key_id_hex(const std::array<uint8_t, 8>& id) {
  std::string out;
  char buf[3];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(buf, sizeof buf, "%02X", id[static_cast<size_t>(i)]);
    out += buf;
  }
  return out;
}

}  // namespace

TestSigner::TestSigner() {
  // Must run before keys are drawn. It returns 1 when already initialised, so only a negative
  // result is fatal.
  if (sodium_init() < 0) std::abort();
  crypto_sign_keypair(public_key_.data(), secret_key_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string TestSigner::public_key_file_base64() const {
  std::vector<uint8_t> blob{'E', 'd'};
  blob.insert(blob.end(), key_id_.begin(), key_id_.end());
  blob.insert(blob.end(), public_key_.begin(), public_key_.end());
  const std::string file =
      "untrusted comment: minisign public key " + key_id_hex(key_id_) + "\n" + base64_encode(blob) + "\n";
  return base64_encode(file);
}

std::string TestSigner::sign(std::span<const uint8_t> data, const Options& options) const {
  std::array<uint8_t, 64> sig{};
  if (options.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_key_.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, data.data(), data.size(), secret_key_.data());
  }
  // Replaces only the id written into the file; the signing key stays this signer's own.
  const auto& id = options.key_id ? *options.key_id : key_id_;
  std::vector<uint8_t> blob{'E', static_cast<uint8_t>(options.prehashed ? 'D' : 'd')};
  blob.insert(blob.end(), id.begin(), id.end());
  blob.insert(blob.end(), sig.begin(), sig.end());

  std::vector<uint8_t> global_message(sig.begin(), sig.end());
  global_message.insert(global_message.end(), options.trusted_comment.begin(), options.trusted_comment.end());
  std::array<uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(), secret_key_.data());

  // Changed after the global signature was made, so the signature over the data still holds.
  const std::string comment = options.tamper_trusted_comment ? options.trusted_comment + "x" : options.trusted_comment;
  const std::string file = "untrusted comment: signature from the test signer\n" + base64_encode(blob) +
                           "\ntrusted comment: " + comment + "\n" + base64_encode(std::span<const uint8_t>(global)) +
                           "\n";
  return base64_encode(file);
}

}  // namespace orvane::testing
