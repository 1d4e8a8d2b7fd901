#pragma once
// The self-updater without any window: find a newer release on the update
// endpoints, download it with progress, check its signature against the
// configured public key, and put it in place of the running program.
//
// A downloaded update exists for the caller only as a VerifiedUpdate, which
// only a successful signature check creates, so nothing unverified can reach
// install_update.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace orvane::updater {

struct UpdaterConfig {
  // Update-manifest addresses, tried in order; "{{target}}", "{{arch}}",
  // "{{bundle_type}}" and "{{current_version}}" are filled in.
  std::vector<std::string> endpoints;
  std::string public_key;  // base64 of a minisign public-key file
  bool allow_plain_http = false;
  std::string current_version;
  std::string target = "linux";
  std::string arch;         // "x86_64" or "aarch64", the build's own
  std::string bundle_type;  // "appimage" when running from one, else "bin"
  std::chrono::milliseconds check_timeout{15000};
};

// The configuration from the "updater" plugin settings of the application
// configuration ("endpoints", "dangerousInsecureTransportProtocol", "pubkey")
// and the running version. The error names the missing or malformed setting.
std::expected<UpdaterConfig, std::string> updater_config_from_settings(const Json& settings,
                                                                        std::string current_version);

// The key of this machine in a manifest's "platforms": "<target>-<arch>".
std::string platform_key(const UpdaterConfig& config);

struct UpdateInfo {
  std::string version;          // the offered release
  std::string current_version;  // the running one
  std::string notes;
  std::string pub_date;
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file
  Json raw;               // the whole manifest as read
};

// Reads the manifest from the first endpoint that answers with one; an
// endpoint that fails, answers with an error status or with an unusable
// manifest passes the turn to the next. nullopt when the offered version is
// not newer than the running one (the same version or a downgrade). The
// error is the last endpoint's failure.
std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterConfig& config);

struct DownloadEvent {
  enum class Kind { kStarted, kProgress, kFinished };
  Kind kind = Kind::kStarted;
  std::optional<uint64_t> content_length;  // kStarted: the total, when known
  uint64_t chunk_length = 0;               // kProgress: bytes just received
};
using DownloadProgress = std::function<void(const DownloadEvent&)>;

class VerifiedUpdate {
 public:
  const std::string& version() const { return version_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  friend std::expected<VerifiedUpdate, std::string> verify_update(const UpdaterConfig&, const UpdateInfo&,
                                                                  std::vector<uint8_t>);
  VerifiedUpdate(std::string version, std::vector<uint8_t> bytes)
      : version_(std::move(version)), bytes_(std::move(bytes)) {}
  std::string version_;
  std::vector<uint8_t> bytes_;
};

// Checks downloaded bytes against the update's signature and the configured
// public key.
std::expected<VerifiedUpdate, std::string> verify_update(const UpdaterConfig& config, const UpdateInfo& update,
                                                         std::vector<uint8_t> bytes);

// Downloads the update (events: Started, Progress per piece, Finished) and
// verifies it. Blocking; call off the UI thread.
std::expected<VerifiedUpdate, std::string> download_update(const UpdaterConfig& config, const UpdateInfo& update,
                                                           const DownloadProgress& progress);

// The file an update replaces: $APPIMAGE when running from an AppImage, else
// the running executable.
std::expected<std::filesystem::path, std::string> default_install_path();

// Replaces `target` (after following symbolic links) with the update: the
// bytes go to a temporary file beside it with the target's permissions, are
// flushed, and the file is renamed over the target, so the target is either
// the old or the new program, never a mix. A running program may be replaced.
std::expected<void, std::string> install_update(const VerifiedUpdate& update, const std::filesystem::path& target);

}  // namespace orvane::updater
