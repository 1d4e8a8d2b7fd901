/*
 * Assembles the host's start-up record from constants, the release server base and the updater
 * key. The record owns its strings, plugin settings and manifests but only points at the asset and
 * command tables, so both must outlive it.
 */
#include "manifest/app_config.h"

#include <cstdio>
#include <cstdlib>

#include "core/settings.h"
#include "manifest/app_icon.h"
#include "manifest/updater_key.h"

namespace orvane {
namespace {

constexpr int kMainWindowWidth = 1280;
constexpr int kMainWindowHeight = 860;
constexpr int kMainWindowMinWidth = 920;
constexpr int kMainWindowMinHeight = 640;

Semver app_version() {
  auto v = parse_semver(kAppVersion);
  if (!v) {  // a constant: only a broken build gets here
    std::fprintf(stderr, "app version: %s\n", v.error().c_str());
    std::abort();
  }
  return *v;
}

}  // namespace

Json updater_plugin_settings() {
  const std::string base = release_server_base();
  Json updater = Json::object();
  // The double-braced names stay in the text as placeholders; nothing here fills them in. A base
  // ending in "/" would give a double slash.
  updater["endpoints"] = Json::array({base + "/{{target}}/{{arch}}/{{bundle_type}}/latest.json", base + "/latest.json"});
  updater["dangerousInsecureTransportProtocol"] = true;
  updater["pubkey"] = updater_public_key();
  return updater;
}

AppContext build_app_context(const EmbeddedAssetTable& assets) {
  AppContext ctx;
  ctx.product_name = kProductName;
  ctx.version = kAppVersion;
  ctx.identifier = kAppIdentifier;
  // Filled by position: label, title, url, size, minimum size. Reordering WindowConfig's fields
  // would silently swap values of the same type.
  ctx.main_window = {kMainWindowLabel, kProductName, "index.html", kMainWindowWidth, kMainWindowHeight,
                     kMainWindowMinWidth, kMainWindowMinHeight};

  Json deep_link = Json::object();
  // The doubled braces make an object with one key, {"schemes": ["orvane-dev"]}, not an array.
  deep_link["desktop"] = Json{{"schemes", Json::array({kDeepLinkScheme})}};
  deep_link["mobile"] = Json::array();
  ctx.plugins = Json::object();
  ctx.plugins["deep-link"] = std::move(deep_link);
  ctx.plugins["updater"] = updater_plugin_settings();

  ctx.dev_url = kDevFrontendUrl;
  ctx.frontend_dist = kFrontendDist;
  ctx.bundle_icons = {"icons/icon.png", "icons/icon.ico"};
  ctx.assets = &assets;
  // Also positional; the version is parsed here, whereas ctx.version keeps the text.
  ctx.package = {kProductName, app_version(), kAppAuthors, kAppDescription, kPackageName};

  ctx.permission_manifests = permission_manifests();
  ctx.commands = &resolved_command_table();
  ctx.opener_scope.assign(opener_scope_allow().begin(), opener_scope_allow().end());

  ctx.icon_rgba_16x16 = app_icon_rgba_16x16();
  return ctx;
}

AppContext build_app_context() { return build_app_context(embedded_asset_table()); }

}  // namespace orvane
