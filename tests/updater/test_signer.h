#pragma once
// Makes minisign-format keys and signatures for tests with a key pair created
// on the spot; no secret key is kept anywhere.
#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace orvane::testing {

class TestSigner {
 public:
  TestSigner();  // a fresh key pair and key id

  // base64 of the two-line public-key file.
  std::string public_key_file_base64() const;

  struct Options {
    bool prehashed = true;                      // "ED" (BLAKE2b-512) or "Ed"
    const std::array<uint8_t, 8>* key_id = nullptr;  // claim another key id
    std::string trusted_comment = "timestamp:1700000000\tfile:orvane-dev";
    bool tamper_trusted_comment = false;        // change it after signing
  };
  // base64 of the four-line signature file for `data`.
  std::string sign(std::span<const uint8_t> data, const Options& options) const;
  std::string sign(std::span<const uint8_t> data) const { return sign(data, Options{}); }

  const std::array<uint8_t, 8>& key_id() const { return key_id_; }

 private:
  std::array<uint8_t, 32> public_key_{};
  std::array<uint8_t, 64> secret_key_{};
  std::array<uint8_t, 8> key_id_{};
};

}  // namespace orvane::testing
