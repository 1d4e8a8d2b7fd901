#include "sync/ssh_host_rules.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "ssh/keys.h"
#include "ssh/text_util.h"
#include "sync/texts.h"

namespace orvane::sync {
namespace {

constexpr char kDefaultKeyPath[] = "~/.ssh/id_rsa";
constexpr uint16_t kDefaultSshPort = 22;

std::string trimmed(std::string_view text) { return std::string(ssh::trim_unicode(text)); }

bool blank(const std::optional<std::string>& text) { return !text || ssh::trim_unicode(*text).empty(); }

// Full Unicode case mapping needs a UTF-8 character type; the "C" locale of
// the process maps ASCII only. Without C.UTF-8 on the system, ASCII it is.
locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
  const locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(0)) return c;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc));
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The code point that starts at `text[i]` and its length in bytes; length 0
// when the bytes there are not a well-formed UTF-8 sequence.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  size_t length = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + length > text.size()) return {0, 0};
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {0, 0};
  return {c, length};
}

std::string match_key(std::string_view host, std::string_view user, uint16_t port) {
  return lower_unicode(ssh::trim_unicode(host)) + "\n" + lower_unicode(ssh::trim_unicode(user)) + "\n" +
         std::to_string(port);
}

}  // namespace

std::string lower_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [c, length] = decode_at(text, i);
    if (length == 0) {
      out += text[i++];
      continue;
    }
    append_utf8(out, lower_code_point(c));
    i += length;
  }
  return out;
}

std::vector<const DesktopSshProfile*> select_syncable_profiles(const std::vector<DesktopSshProfile>& profiles) {
  std::vector<const DesktopSshProfile*> out;
  for (const auto& profile : profiles) {
    if (profile.kind && *profile.kind == "local") continue;
    if (ssh::trim_unicode(profile.config.host).empty()) continue;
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
  const std::optional<std::string>& chosen = status.message ? status.message : status.error;
  if (blank(chosen)) return texts::kUnreachableDetail;
  return *chosen;
}

}  // namespace orvane::sync
