#pragma once
// Lower-case hexadecimal SHA-256 of bytes and of a local file.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace orvane {

std::string sha256_hex(std::string_view bytes);

// SHA-256 fed piece by piece, for data that passes through once (a download
// hashed while it is written). Owned by one thread at a time.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The lower-case hexadecimal digest of everything fed so far; the object is
  // then ready for new data.
  std::string finish_hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};
// Reads the file in 64 KiB pieces, so large packages are never held in memory.
std::expected<std::string, std::error_code> sha256_file(const std::filesystem::path& path);

}  // namespace orvane
