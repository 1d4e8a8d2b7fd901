#pragma once
// A release server root of a test's own, in a temporary folder: package files
// under common/packages/ and manifests under <release>/server/..., in the
// layout tests/fixtures/release_server serves. Also: the app data directory
// of a throw-away HOME, and the "desktop-log" lines a host received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "launch/release_manifest.h"
#include "launch/texts.h"
#include "lib/headless_host.h"
#include "support/file_text.h"
#include "support/free_port.h"
#include "util/json.h"
#include "util/sha256.h"

namespace orvane::testing {

// Bytes that differ from position to position, so a flipped or shifted byte
// changes the digest.
inline std::string package_bytes(size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u ^ seed;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

inline std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReleaseRoot {
 public:
  ReleaseRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-release-root-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~ReleaseRoot() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  ReleaseRoot(const ReleaseRoot&) = delete;
  ReleaseRoot& operator=(const ReleaseRoot&) = delete;

  const std::filesystem::path& path() const { return root_; }

  // Puts a package file under common/packages/ and returns the manifest that
  // names it (URL through the server's @RELEASE_BASE@).
  launch::ServerReleaseManifest add_package(const std::string& file, const std::string& bytes,
                                            const std::string& version, bool with_size = true) {
    write_file(root_ / "common/packages" / file, bytes);
    launch::ServerReleaseManifest m;
    m.version = version;
    m.url = "@RELEASE_BASE@/packages/" + file;
    m.sha256 = sha256_hex(bytes);
    if (with_size) m.size = bytes.size();
    return m;
  }

  // Writes a manifest document at <release>/<path> ("server/latest.json").
  void put_manifest(const std::string& release, const std::string& path, const launch::ServerReleaseManifest& m) {
    put_text(release, path, launch::serialize_release_manifest(m));
  }
  void put_text(const std::string& release, const std::string& path, const std::string& text) {
    write_file(root_ / release / path, text);
  }

 private:
  std::filesystem::path root_;
};

// The manifest as the client sees it, with the server's address in its URL.
inline launch::ServerReleaseManifest served(launch::ServerReleaseManifest m, const std::string& base_url) {
  const std::string token = "@RELEASE_BASE@";
  if (m.url.starts_with(token)) m.url = base_url + m.url.substr(token.size());
  return m;
}

// The "desktop-log" lines a host received, in order.
inline std::vector<std::string> emitted_lines(const HeadlessHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.events()) {
    if (e.name == launch::texts::kProgressEvent && e.payload.is_string()) out.push_back(e.payload.get<std::string>());
  }
  return out;
}

// desktop.log without its time stamps, one message per entry.
inline std::vector<std::string> log_messages(const std::filesystem::path& app_data) {
  std::vector<std::string> out;
  std::ifstream in(app_data / "desktop.log");
  std::string line;
  while (std::getline(in, line)) {
    const auto sp = line.find(' ');
    out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
  }
  return out;
}

// A TCP port on 127.0.0.1 that nothing listens on (bound, then closed).
inline uint16_t closed_local_port() { return free_local_port(); }

}  // namespace orvane::testing
