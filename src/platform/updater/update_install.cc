/*
 * Downloads an update, verifies it and swaps it in for the installed program. download_update
 * collects the body in memory and hands it to verify_update; install_update accepts only the
 * VerifiedUpdate that comes out of that. It writes a temporary file, sets its mode, flushes,
 * closes and renames it, in that order, so a failure before the rename leaves the old program
 * untouched.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/updater/minisign.h"
#include "platform/updater/update_http.h"
#include "platform/updater/updater.h"
#include "platform/updater/updater_texts.h"
#include "util/http_client.h"
#include "util/process_executable.h"

namespace fs = std::filesystem;

namespace orvane::updater {
namespace {

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// write may accept only part of the data: after 60 of 100 bytes the loop goes on with the
// remaining 40. An interrupted call is repeated; on another error errno is left for the caller's
// message.
bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Makes the rename itself durable.
void sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The new file is already in place by now, so a failure here is not reported.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<VerifiedUpdate, std::string> verify_update(const UpdaterConfig& config, const UpdateInfo& update,
                                                         std::vector<uint8_t> bytes) {
  if (auto ok = verify_minisign(bytes, update.signature, config.public_key); !ok) return std::unexpected(ok.error());
  return VerifiedUpdate(update.version, std::move(bytes));
}

std::expected<VerifiedUpdate, std::string> download_update(const UpdaterConfig& config, const UpdateInfo& update,
                                                           const DownloadProgress& progress) {
  if (http::is_plain_http(update.download_url) && !config.allow_plain_http) {
    return std::unexpected(texts::kInsecureTransport + update.download_url);
  }
  // Only a successful answer is the update: an error page is neither read
  // nor reported as progress.
  long status = 0;
  std::vector<uint8_t> bytes;
  auto head = http::get_streaming(
      update.download_url, update_request_options(config, std::chrono::milliseconds(0), "application/octet-stream"),
      [&](const http::ResponseHead& h) {
        status = h.status;
        if (status < 200 || status >= 300) return false;
        if (progress) progress({DownloadEvent::Kind::kStarted, h.content_length, 0});
        return true;
      },
      [&](std::span<const char> piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        if (progress) progress({DownloadEvent::Kind::kProgress, std::nullopt, piece.size()});
        return true;
      });
  // Tested before `head`, so a refused answer is reported by its status whatever get_streaming
  // returned; 0 means that no response head arrived.
  if (status != 0 && (status < 200 || status >= 300)) {
    return std::unexpected(texts::kDownloadFailed + std::string("HTTP status ") + std::to_string(status));
  }
  if (!head) return std::unexpected(texts::kDownloadFailed + head.error().text);
  // Sent before verification: a listener that has seen kFinished may still get an error from this
  // function.
  if (progress) progress({DownloadEvent::Kind::kFinished, std::nullopt, 0});
  return verify_update(config, update, std::move(bytes));
}

std::expected<fs::path, std::string> default_install_path() {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage != nullptr && *appimage != '\0') return fs::path(appimage);
  // The path the program is installed at, also once an earlier update (or
  // the package's) has replaced the file this process started from.
  auto exe = own_executable();
  if (!exe) return std::unexpected("cannot find the running program: " + std::string(std::strerror(errno)));
  return fs::path(*exe);
}

std::expected<void, std::string> install_update(const VerifiedUpdate& update, const fs::path& target) {
  std::error_code ec;
  // Resolving links first keeps the link itself and puts the temporary file in the real file's
  // directory, where rename can replace it in one step.
  const fs::path resolved = fs::canonical(target, ec);
  if (ec) return std::unexpected(texts::kInstallFailed + target.string() + ": " + ec.message());
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return std::unexpected(texts::kInstallFailed + errno_text("stat"));
  if (!S_ISREG(st.st_mode)) return std::unexpected(texts::kInstallFailed + resolved.string() + " is not a file");

  std::string temp = (resolved.parent_path() / ("." + resolved.filename().string() + ".update-XXXXXX")).string();
  // mkostemp fills in the six X in `temp` itself, which from here on names the created file; for
  // /opt/app the pattern is /opt/.app.update-XXXXXX.
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(texts::kInstallFailed + errno_text("create temporary file"));
  // `why` is built before this runs, so close and unlink cannot disturb the errno it reports.
  const auto fail = [&](const std::string& why) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(texts::kInstallFailed + why);
  };
  if (!write_all(fd, update.bytes().data(), update.bytes().size())) return fail(errno_text("write"));
  // mkostemp creates the file with mode 0600, so without this the program would not be executable.
  // The mask drops the file type: 0100755 becomes 0755.
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno_text("chmod"));
  // The contents must reach the disk before the rename; otherwise a crash could leave the final
  // name on an incomplete file.
  if (::fsync(fd) != 0) return fail(errno_text("fsync"));
  // `fail` is not used from here on, since it would close fd a second time.
  if (::close(fd) != 0) {
    ::unlink(temp.c_str());
    return std::unexpected(texts::kInstallFailed + errno_text("close"));
  }
  if (::rename(temp.c_str(), resolved.c_str()) != 0) {
    const std::string why = errno_text("rename");
    ::unlink(temp.c_str());
    return std::unexpected(texts::kInstallFailed + why);
  }
  sync_directory(resolved.parent_path());
  return {};
}

}  // namespace orvane::updater
