/*
 * Computes SHA-256 through OpenSSL's EVP interface and writes the digest as lower-case hex. Bytes
 * in memory are hashed in one call, a file in a read loop with a local context, and piecewise data
 * in a context the object keeps between updates. All three end in the same hex conversion.
 */
#include "util/sha256.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <memory>

namespace orvane {
namespace {

std::string to_hex(const unsigned char* digest, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

using MdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

}  // namespace

struct Sha256::Context {
  MdCtx md{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) { EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()); }

std::string Sha256::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_->md.get(), digest, &len);
  // A finalised context takes no more data until it is initialised again, which also drops the old
  // state.
  EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr);
  return to_hex(digest, len);
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return to_hex(digest, len);
}

std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Error code 0 would read as success, so ENOENT stands in when errno is 0.
  if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()));
  MdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::array<char, 64 * 1024> buf{};
  while (in) {
    in.read(buf.data(), buf.size());
    const auto got = in.gcount();
    // The last read usually comes up short and fails the stream, yet its bytes count: a file of
    // 100,000 bytes arrives as 65,536 and 34,464.
    if (got > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(got));
  }
  // Reaching the end sets failbit too; only badbit tells a read error.
  if (in.bad()) return std::unexpected(std::error_code(EIO, std::generic_category()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  return to_hex(digest, len);
}

}  // namespace orvane
