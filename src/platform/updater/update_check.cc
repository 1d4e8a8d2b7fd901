/*
 * Builds the updater's configuration from settings and asks the endpoints for a release newer than
 * the running one. check_for_update takes the finished configuration, expands an endpoint's
 * placeholders, fetches its manifest, has parse_manifest pick the entry for this platform and
 * compares versions. Failures travel as std::expected errors: inside the loop they are kept in
 * last_error and the next endpoint gets its turn, while the first usable manifest ends the search,
 * newer or not. No state is kept between calls.
 */
#include <cstdlib>

#include "manifest/semver.h"
#include "platform/updater/updater.h"
#include "platform/updater/updater_texts.h"
#include "platform/updater/update_http.h"
#include "util/http_client.h"
#include "util/json_repeated_keys.h"

namespace orvane::updater {
namespace {

#if defined(__x86_64__)
constexpr char kBuildArch[] = "x86_64";
#elif defined(__aarch64__)
constexpr char kBuildArch[] = "aarch64";
#else
constexpr char kBuildArch[] = "unknown";
#endif

// Continues after the inserted text, so a value that itself contains `from` is not expanded again
// and the loop ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

std::string expand_endpoint(std::string endpoint, const UpdaterConfig& config) {
  replace_all(endpoint, "{{target}}", config.target);
  replace_all(endpoint, "{{arch}}", config.arch);
  replace_all(endpoint, "{{bundle_type}}", config.bundle_type);
  replace_all(endpoint, "{{current_version}}", config.current_version);
  return endpoint;
}

// Treats an absent key and an explicit null alike: an error when required, otherwise an empty
// string. A value of another type is an error even for an optional field, so "notes": 5 rejects
// the whole manifest.
std::expected<std::string, std::string> text_field(const Json& obj, const char* key, bool required) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) {
    if (required) return std::unexpected(std::string(texts::kBadManifest) + "missing " + key);
    return std::string();
  }
  if (!it->is_string()) return std::unexpected(std::string(texts::kBadManifest) + key + " is not a string");
  return it->get<std::string>();
}

// The manifest's offer for this platform, with its version not yet compared.
std::expected<UpdateInfo, std::string> parse_manifest(const Json& body, const UpdaterConfig& config) {
  if (!body.is_object()) return std::unexpected(std::string(texts::kBadManifest) + "not a JSON object");
  UpdateInfo info;
  auto version = text_field(body, "version", true);
  if (!version) return std::unexpected(version.error());
  auto notes = text_field(body, "notes", false);
  if (!notes) return std::unexpected(notes.error());
  auto pub_date = text_field(body, "pub_date", false);
  if (!pub_date) return std::unexpected(pub_date.error());
  const auto platforms = body.find("platforms");
  if (platforms == body.end() || !platforms->is_object()) {
    return std::unexpected(std::string(texts::kBadManifest) + "missing platforms");
  }
  // With target "linux" and arch "x86_64" the key is "linux-x86_64". A manifest without that entry
  // is an error, which makes check_for_update try the next endpoint.
  const std::string key = platform_key(config);
  const auto entry = platforms->find(key);
  if (entry == platforms->end() || !entry->is_object()) return std::unexpected(texts::kNoPlatform + key);
  auto url = text_field(*entry, "url", true);
  if (!url) return std::unexpected(url.error());
  auto signature = text_field(*entry, "signature", true);
  if (!signature) return std::unexpected(signature.error());

  info.version = std::move(*version);
  info.current_version = config.current_version;
  info.notes = std::move(*notes);
  info.pub_date = std::move(*pub_date);
  info.download_url = std::move(*url);
  info.signature = std::move(*signature);
  info.raw = body;
  return info;
}

}  // namespace

std::expected<UpdaterConfig, std::string> updater_config_from_settings(const Json& settings,
                                                                        std::string current_version) {
  UpdaterConfig config;
  const auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array()) return std::unexpected(texts::kNoEndpoints);
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return std::unexpected("updater endpoints must be strings");
    config.endpoints.push_back(e.get<std::string>());
  }
  const auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) return std::unexpected("updater pubkey is not set");
  config.public_key = pubkey->get<std::string>();
  const auto insecure = settings.find("dangerousInsecureTransportProtocol");
  // Anything but a JSON true, such as the string "true" or a missing key, keeps plain http off.
  config.allow_plain_http = insecure != settings.end() && insecure->is_boolean() && insecure->get<bool>();
  config.current_version = std::move(current_version);
  config.arch = kBuildArch;
  const char* appimage = std::getenv("APPIMAGE");
  // An empty APPIMAGE counts as unset, the same test as in default_install_path, so the requested
  // bundle type and the replaced file agree.
  config.bundle_type = appimage != nullptr && *appimage != '\0' ? "appimage" : "bin";
  return config;
}

std::string platform_key(const UpdaterConfig& config) { return config.target + "-" + config.arch; }

std::expected<std::optional<UpdateInfo>, std::string> check_for_update(const UpdaterConfig& config) {
  // Parsed before any request: without a valid running version no offer could be compared.
  const auto current = parse_semver(config.current_version);
  if (!current) return std::unexpected("invalid current version: " + current.error());
  if (config.endpoints.empty()) return std::unexpected(texts::kNoEndpoints);

  std::string last_error;
  for (const auto& endpoint : config.endpoints) {
    const std::string url = expand_endpoint(endpoint, config);
    // Tested on the expanded address. A refused endpoint counts as a failed one, so a later https
    // endpoint can still answer.
    if (http::is_plain_http(url) && !config.allow_plain_http) {
      last_error = texts::kInsecureTransport + url;
      continue;
    }
    // check_timeout limits the whole request; zero would switch update_request_options to the
    // stall limit.
    auto response = http::get(url, update_request_options(config, config.check_timeout, "application/json"));
    if (!response) {
      last_error = url + ": " + response.error().text;
      continue;
    }
    if (response->head.status < 200 || response->head.status >= 300) {
      last_error = url + ": HTTP status " + std::to_string(response->head.status);
      continue;
    }
    const auto body = parse_json_text(response->body);
    if (!body) {
      last_error = url + ": " + texts::kBadManifest + (body.error().too_deep ? body.error().message : "not JSON");
      continue;
    }
    auto info = parse_manifest(*body, config);
    if (!info) {
      last_error = url + ": " + info.error();
      continue;
    }
    const auto offered = parse_semver(info->version);
    if (!offered) {
      last_error = url + ": " + texts::kBadManifest + offered.error();
      continue;
    }
    // With 1.4.0 running, an offer of 1.4.0 or 1.3.9 gives an empty optional, and later endpoints
    // are not asked.
    if (*offered <= *current) return std::optional<UpdateInfo>();
    return std::optional<UpdateInfo>(std::move(*info));
  }
  // Reached only when all endpoints failed; the list is not empty, so last_error holds the last
  // one's reason.
  return std::unexpected(last_error);
}

}  // namespace orvane::updater
