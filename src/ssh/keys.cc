/*
 * Turns a connection's settings and the process environment into a login name and a list of
 * private key paths. A key path set in the settings is tilde-expanded and replaces the default
 * search; otherwise the default names are probed under the home folder. Both routes share one home
 * lookup, and nothing is cached, so a changed HOME counts from the next call.
 */
#include "ssh/keys.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>

#include "ssh/text_util.h"
#include "util/utf8.h"

namespace orvane::ssh {
namespace {

// Tried in this order by both stacks.
constexpr std::array<const char*, 5> kDefaultKeyNames = {"id_ed25519", "id_ecdsa", "id_ecdsa_sk", "id_rsa", "id_dsa"};

// The variable's value when it is set and valid UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::optional<std::filesystem::path> local_home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return std::filesystem::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit, hence the fallback size. The entry's strings
  // live in this buffer, so the path must be built from them before it goes.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  // A user without an entry is reported as 0 with a null result, so both are tested.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::filesystem::path expand_local_tilde(std::string_view path) {
  if (path == "~") {
    if (auto home = local_home_dir()) return *home;
    return std::filesystem::path(path);
  }
  if (path.size() >= 2 && path.starts_with("~/")) {
    if (auto home = local_home_dir()) return *home / std::filesystem::path(path.substr(2));
  }
  return std::filesystem::path(path);
}

std::string resolve_ssh_username(const RemoteConfig& cfg) {
  const std::string_view name = trim_unicode(cfg.username);
  if (!name.empty()) return std::string(name);
  // USERNAME is consulted only when USER is unusable, not when it is blank.
  std::optional<std::string> candidate = utf8_env("USER");
  if (!candidate) candidate = utf8_env("USERNAME");
  if (candidate) {
    const std::string_view trimmed = trim_unicode(*candidate);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "root";
}

std::vector<std::filesystem::path> default_identity_files() {
  std::vector<std::filesystem::path> keys;
  const auto home = local_home_dir();
  if (!home) return keys;
  for (const char* name : kDefaultKeyNames) {
    std::filesystem::path p = *home / ".ssh" / name;
    std::error_code ec;
    // With the error_code overload, a file that cannot be examined is skipped instead of throwing.
    if (std::filesystem::is_regular_file(p, ec)) keys.push_back(std::move(p));
  }
  return keys;
}

std::vector<std::filesystem::path> identity_files_for(const RemoteConfig& cfg) {
  if (cfg.private_key && !trim_unicode(*cfg.private_key).empty()) return {expand_local_tilde(*cfg.private_key)};
  return default_identity_files();
}

}  // namespace orvane::ssh
