/*
 * Turns a release manifest into a verified package file in the cache. Both public functions take
 * one route: settle the target path, let cached_copy_verifies keep or clear what is there, create
 * the folder, emit the start text and hand over to download_to. There a head callback opens the
 * temporary file and a body callback writes, hashes and counts, sharing the function's locals; the
 * code after the transfer then judges the digest. The legacy function first has to choose its
 * manifest, from the server or from the cache. DownloadTexts carries the wording, so both share
 * one transfer routine.
 */
#include "launch/package_download.h"

#include <unistd.h>

#include <cerrno>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "launch/manifest_fetch.h"
#include "launch/package_cache.h"
#include "launch/progress.h"
#include "launch/texts.h"
#include "util/sha256.h"

namespace orvane::launch {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kProgressStepBytes = 25ull * 1024 * 1024;
constexpr uint64_t kMiB = 1024 * 1024;

// The test subtracts instead of adding, so it cannot wrap itself. A saturated sum stays at the
// maximum rather than becoming a small threshold that each later piece would pass.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// `total` must not be 0; download_to clears a zero total before it gets here. 30 MiB of 120 MiB
// gives 25. More bytes than announced still give 100, and a count too large to multiply by 100 is
// pinned to the maximum first.
uint64_t percent(uint64_t done, uint64_t total) {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const uint64_t scaled = done > max / 100 ? max : done * 100;
  return std::min<uint64_t>(100, scaled / total);
}

// Whole MiB, rounded down: 26738688 bytes (25.5 MiB) shows as 25. Without a size in the manifest
// the note is empty and the start text simply goes without it.
std::string size_note(const ServerReleaseManifest& manifest) {
  return manifest.size ? fmt::format(texts::kSizeNote, *manifest.size / kMiB) : std::string();
}

// The texts that differ between the legacy and the split download.
struct DownloadTexts {
  std::function<std::string(uint64_t)> progress;
  // Used only for a failure before the answer was accepted; a body that breaks off later is
  // reported as an I/O error instead.
  std::function<std::string(std::string_view)> request_failed;
  std::function<std::string(std::string_view)> status;
  // The manifest's digest comes first, the computed one second. Both have the same type, so a
  // swapped call would still compile.
  std::function<std::string(std::string_view, std::string_view)> mismatch;
};

DownloadTexts legacy_texts() {
  return {[](uint64_t pct) { return fmt::format(texts::kLegacyDownloadProgress, pct); },
          [](std::string_view cause) { return fmt::format(texts::kLegacyDownloadFailed, cause); },
          [](std::string_view status) { return fmt::format(texts::kLegacyDownloadStatus, status); },
          [](std::string_view expected, std::string_view got) {
            return fmt::format(texts::kLegacyChecksumMismatch, expected, got);
          }};
}

// Each lambda holds its own copy of the label, so the texts do not depend on the caller's string
// staying alive.
DownloadTexts split_texts(std::string label) {
  return {[label](uint64_t pct) { return fmt::format(texts::kSplitDownloadProgress, label, pct); },
          [label](std::string_view cause) { return fmt::format(texts::kSplitDownloadFailed, label, cause); },
          [label](std::string_view status) { return fmt::format(texts::kSplitDownloadStatus, label, status); },
          [label](std::string_view expected, std::string_view got) {
            return fmt::format(texts::kSplitChecksumMismatch, label, expected, got);
          }};
}

// A write may take only part of the data, so the loop goes on with the rest. On false, errno is
// still that of the failed write, and the caller must read it before making another call.
bool write_all(int fd, std::span<const char> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return true;
}

// The temporary file of one download: removed when the download does not
// end in a rename.
class TempGuard {
 public:
  // The descriptor and the path are given up separately: after close() only the file is left to
  // remove, after release() nothing is. A removal error is ignored, since the download already has
  // its own result.
  ~TempGuard() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  // Overwrites whatever the guard held without closing it, so one guard takes one file.
  void adopt(DownloadTemp temp) {
    path_ = std::move(temp.path);
    fd_ = temp.fd;
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  bool open() const { return fd_ >= 0; }
  // Flushes and closes the file; errno on failure.
  int close() {
    // The first error is the one kept, and the descriptor is closed even when the flush failed.
    // Setting fd_ to -1 stops the destructor from closing a number that may by then belong to
    // another file.
    int err = 0;
    if (::fsync(fd_) != 0) err = errno;
    if (::close(fd_) != 0 && err == 0) err = errno;
    fd_ = -1;
    return err;
  }
  void release() { path_.clear(); }

 private:
  fs::path path_;
  int fd_ = -1;
};

struct Downloaded {
  uint64_t bytes = 0;
};

// Downloads `manifest.url` to `target` through a temporary file, checking the
// digest while writing. The caller has emitted the start text.
std::expected<Downloaded, DesktopError> download_to(Host& host, const ServerReleaseManifest& manifest,
                                                    const fs::path& target, const DownloadTexts& t,
                                                    const TransferLimits& limits) {
  TempGuard temp;
  Sha256 hasher;
  std::optional<DesktopError> stopped;  // why a callback stopped the transfer
  std::optional<uint64_t> total;
  uint64_t received = 0;
  uint64_t next_report = 0;

  auto on_head = [&](const http::ResponseHead& head) {
    // The status is checked before the temporary file is created, so a refused answer never
    // touches the disk.
    if (head.status != 200) {
      stopped = DesktopError::message(t.status(http::status_text(head)));
      return false;
    }
    auto created = create_download_temp(target);
    if (!created) {
      stopped = created.error();
      return false;
    }
    temp.adopt(std::move(*created));
    // The answer's own length wins over the manifest's size. With neither, or with 0, `total` is
    // empty and no percentage is emitted, which also keeps percent() from dividing by zero.
    total = head.content_length ? head.content_length : manifest.size;
    if (total == 0u) total.reset();
    return true;
  };
  auto on_body = [&](std::span<const char> piece) {
    if (!write_all(temp.fd(), piece)) {
      stopped = DesktopError::io(errno);
      return false;
    }
    hasher.update(std::string_view(piece.data(), piece.size()));
    received += piece.size();
    // next_report starts at 0, so the first piece reports. The next threshold counts from the
    // bytes received, not from a fixed grid: after a report at 26 MiB the next comes at 51 MiB or
    // later.
    if (total && received >= next_report) {
      emit_progress(host, t.progress(percent(received, *total)));
      next_report = saturating_add(received, kProgressStepBytes);
    }
    return true;
  };

  auto head = http::get_streaming(manifest.url, release_request_options(limits.download_timeout), on_head, on_body);
  // Tested before the transfer's own result, so that the callback's reason, such as a full disk,
  // is the error the caller sees.
  if (stopped) return std::unexpected(*stopped);
  if (!head) {
    if (auto client = client_build_error(head.error())) return std::unexpected(*client);
    // Once the answer was accepted, a failure is one of reading its body.
    if (temp.open()) return std::unexpected(DesktopError::io_message(head.error().text));
    return std::unexpected(DesktopError::message(t.request_failed(head.error().text)));
  }
  // The data is flushed before the rename, so that the final name is not given to a file whose
  // contents have yet to reach the disk. A failure here or at the digest leaves the path in the
  // guard, which removes the file.
  if (const int err = temp.close(); err != 0) return std::unexpected(DesktopError::io(err));
  const std::string digest = hasher.finish_hex();
  if (digest != manifest.sha256) return std::unexpected(DesktopError::message(t.mismatch(manifest.sha256, digest)));
  std::error_code ec;
  fs::rename(temp.path(), target, ec);
  if (ec) return std::unexpected(DesktopError::io(ec));
  // The temporary name is no longer this download's, so the guard must not remove anything under
  // it.
  temp.release();
  return Downloaded{received};
}

// A cached file that does not verify is removed before downloading again; one
// that cannot be hashed stops the call and stays.
std::expected<bool, DesktopError> cached_copy_verifies(const fs::path& path, std::string_view sha256) {
  std::error_code ec;
  // A path that cannot be examined also counts as absent, and the call goes on to a download.
  if (!fs::exists(path, ec)) return false;
  auto digest = sha256_file(path);
  if (!digest) return std::unexpected(digest.error());
  if (*digest == sha256) return true;
  // The removal may fail without harm to the result: the rename at the end of a download replaces
  // the file anyway.
  fs::remove(path, ec);
  return false;
}

}  // namespace

std::expected<fs::path, DesktopError> download_split_package(Host& host, const ServerReleaseManifest& manifest,
                                                             const fs::path& target, std::string_view label,
                                                             const TransferLimits& limits) {
  // Taken before the cache check, so the logged time includes hashing a file already there.
  const auto start = ProgressClock::now();
  auto cached = cached_copy_verifies(target, manifest.sha256);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) {
    emit_progress(host, fmt::format(texts::kSplitCached, label, manifest.version));
    desktop_log(fmt::format(texts::kLogSplitCached, label, millis_since(start), target.string()));
    return target;
  }
  std::error_code ec;
  // The temporary file is created beside the target, so the folder must exist first. An existing
  // folder is no error, which is why `ec` is tested and not the return value.
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(DesktopError::io(ec));
  emit_progress(host, fmt::format(texts::kSplitDownloadStart, label, manifest.version, sha256_prefix(manifest.sha256),
                                  size_note(manifest)));
  auto done = download_to(host, manifest, target, split_texts(std::string(label)), limits);
  if (!done) return std::unexpected(done.error());
  desktop_log(fmt::format(texts::kLogSplitDownloaded, label, millis_since(start), done->bytes, target.string()));
  return target;
}

std::expected<fs::path, DesktopError> download_server_release(Host& host, const TransferLimits& limits) {
  if (auto dev = dev_release_fallback_path()) return *dev;
  desktop_log(fmt::format(texts::kLogDownloadServerRelease, redact_url_for_log(release_manifest_url())));

  ServerReleaseManifest manifest;
  if (auto fetched = fetch_server_release_manifest(host, limits)) {
    manifest = std::move(*fetched);
  } else {
    auto cached = load_cached_release_manifest();
    // When the cache cannot stand in, the caller gets the server's error, not the reason the cache
    // was unusable.
    if (!cached) return std::unexpected(fetched.error());
    auto path = legacy_package_cache_path(cached->version);
    // This check only reads: unlike cached_copy_verifies, it leaves a file that does not match in
    // place.
    if (!path || !cached_package_verifies(*path, cached->sha256)) return std::unexpected(fetched.error());
    emit_progress(host, fmt::format(texts::kUsingCachedLegacyPackage, cached->version));
    desktop_log(fmt::format(texts::kLogLegacyManifestFromCache, display_desktop_error(fetched.error())));
    // Moved last, because the texts above still read the cached version. The package is then
    // hashed again below, and if it changed in between, it is downloaded like any other.
    manifest = std::move(*cached);
  }

  // The name holds the version but no checksum. If a manifest keeps its version and changes its
  // digest, the older file is found here, fails the check and is replaced.
  auto target = legacy_package_cache_path(manifest.version);
  if (!target) return std::unexpected(target.error());
  auto cached = cached_copy_verifies(*target, manifest.sha256);
  if (!cached) return std::unexpected(cached.error());
  if (*cached) {
    emit_progress(host, fmt::format(texts::kLegacyCached, manifest.version));
    return *target;
  }
  std::error_code ec;
  fs::create_directories(server_releases_dir(), ec);
  if (ec) return std::unexpected(DesktopError::io(ec));
  emit_progress(host, fmt::format(texts::kLegacyDownloadStart, manifest.version, size_note(manifest)));
  auto done = download_to(host, manifest, *target, legacy_texts(), limits);
  if (!done) return std::unexpected(done.error());
  return *target;
}

}  // namespace orvane::launch
