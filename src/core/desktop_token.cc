#include "core/desktop_token.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>

#include "core/app_data_dir.h"
#include "core/texts.h"
#include "util/atomic_file.h"
#include "util/base64.h"
#include "util/file_read.h"
#include "util/utf8.h"

namespace orvane {
namespace fs = std::filesystem;
namespace {

constexpr size_t kTokenBytes = 32;
constexpr size_t kMinStoredTokenBytes = 32;

std::mutex g_token_mutex;

std::string trim_whitespace(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::optional<std::string> read_stored_token(const fs::path& path) {
  auto content = read_whole_file(path);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  std::string trimmed = trim_whitespace(*content);
  if (trimmed.size() < kMinStoredTokenBytes) return std::nullopt;
  // A token file that an older version or a copy left readable by others is
  // kept, but no longer shared.
  tighten_private_file(path);
  return trimmed;
}

// Holds an advisory lock on the app data directory for the token's
// read-or-create step, so two processes starting together agree on one token.
class DirLock {
 public:
  explicit DirLock(const fs::path& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~DirLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

 private:
  int fd_;
};

}  // namespace

std::expected<std::string, DesktopError> ensure_desktop_token() {
  std::lock_guard lock(g_token_mutex);
  const fs::path dir = app_data_dir();
  const fs::path path = dir / texts::kDesktopTokenName;
  if (auto token = read_stored_token(path)) return *token;

  if (auto ec = ensure_app_data_dir(dir)) return std::unexpected(DesktopError::io(ec));
  DirLock dir_lock(dir);
  // Another process may have written it while we waited for the lock.
  if (auto token = read_stored_token(path)) return *token;

  std::array<uint8_t, kTokenBytes> bytes{};
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
    return std::unexpected(DesktopError::io(errno));
  }
  std::string token = base64_url_encode_no_pad(bytes);
  if (auto written = write_private_file_atomic(path, token + "\n"); !written) {
    return std::unexpected(DesktopError::io(written.error()));
  }
  return token;
}

}  // namespace orvane
