/*
 * Decides, without any I/O, what the sync pushes and under which identity. Profiles and service
 * machines are both reduced to a key by the same match_key, so equal keys mean the same machine.
 * The payload and the profile key take the user name from the same resolver, which keeps a pushed
 * machine findable on the next run.
 */
#include "sync/ssh_host_rules.h"

#include <cstdint>

#include "ssh/keys.h"
#include "ssh/text_util.h"
#include "sync/texts.h"
#include "util/utf8.h"

namespace orvane::sync {
namespace {

constexpr char kDefaultKeyPath[] = "~/.ssh/id_rsa";
constexpr uint16_t kDefaultSshPort = 22;

std::string trimmed(std::string_view text) { return std::string(ssh::trim_unicode(text)); }

bool blank(const std::optional<std::string>& text) { return !text || ssh::trim_unicode(*text).empty(); }

// Line feeds keep the fields apart, so host "ab" with user "c" differs from host "a" with user
// "bc". Host " Box ", user "Root" and port 22 give "box", "root" and "22" on three lines.
std::string match_key(std::string_view host, std::string_view user, uint16_t port) {
  return lower_unicode(ssh::trim_unicode(host)) + "\n" + lower_unicode(ssh::trim_unicode(user)) + "\n" +
         std::to_string(port);
}

}  // namespace

std::string lower_unicode(std::string_view text) { return utf8_lower(text); }

std::vector<const DesktopSshProfile*> select_syncable_profiles(const std::vector<DesktopSshProfile>& profiles) {
  std::vector<const DesktopSshProfile*> out;
  for (const auto& profile : profiles) {
    if (profile.kind && *profile.kind == "local") continue;
    if (ssh::trim_unicode(profile.config.host).empty()) continue;
    // The result points into the caller's vector, which must outlive it and stay unmodified.
    out.push_back(&profile);
  }
  return out;
}

std::string ssh_host_match_key(const OrvaneSshHost& host) {
  return match_key(host.hostname.value_or(""), host.username.value_or(""), host.port.value_or(kDefaultSshPort));
}

std::string profile_match_key(const DesktopSshProfile& profile) {
  return match_key(profile.config.host, ssh::resolve_ssh_username(profile.config), profile.config.port);
}

std::string profile_display_name(const DesktopSshProfile& profile) {
  if (!blank(profile.name)) return trimmed(*profile.name);
  const std::string host = trimmed(profile.config.host);
  const std::string user = trimmed(profile.config.username);
  if (!user.empty()) return user + "@" + host;
  return host;
}

Json ssh_host_payload(const DesktopSshProfile& profile) {
  const RemoteConfig& cfg = profile.config;
  const bool has_password = !blank(cfg.password);
  const bool has_key = !blank(cfg.private_key);
  // Keys are added in ascending byte order (Json keeps insertion order).
  Json j = Json::object();
  // A key wins over a password. With neither set, the type is still "key" and key_path falls back
  // to the default path.
  j["auth_type"] = has_password && !has_key ? "password" : "key";
  j["hostname"] = trimmed(cfg.host);
  j["key_path"] = has_key ? trimmed(*cfg.private_key) : std::string(kDefaultKeyPath);
  j["name"] = profile_display_name(profile);
  if (has_password) j["password"] = trimmed(*cfg.password);
  j["port"] = cfg.port;
  j["proxy_jump"] = "";
  j["username"] = ssh::resolve_ssh_username(cfg);
  return j;
}

std::optional<LoginCredentials> login_credentials(const std::vector<DesktopSshProfile>& profiles) {
  if (profiles.empty()) return std::nullopt;
  // The first profile stands in only until a "local" one turns up. If the chosen profile lacks a
  // login, no other profile is tried.
  const DesktopSshProfile* chosen = &profiles.front();
  for (const auto& profile : profiles) {
    if (profile.kind && *profile.kind == "local") {
      chosen = &profile;
      break;
    }
  }
  const RemoteConfig& cfg = chosen->config;
  if (!cfg.auth_username || !cfg.auth_password || cfg.auth_password->empty()) return std::nullopt;
  std::string user = trimmed(*cfg.auth_username);
  if (user.empty()) return std::nullopt;
  return LoginCredentials{std::move(user), *cfg.auth_password};
}

std::string check_detail(const OrvaneSshHostStatus& status) {
  // A message that is present but blank still hides error, and the result is then the fixed text.
  const std::optional<std::string>& chosen = status.message ? status.message : status.error;
  if (blank(chosen)) return texts::kUnreachableDetail;
  return *chosen;
}

}  // namespace orvane::sync
