#pragma once
// The fixed description of the program that the desktop host needs before it
// opens a window: identity, the one configured window, build and packaging
// settings, the window icon, the plugin settings, and the permission tables.
// Compiled in; nothing is read from a file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "manifest/embedded_assets.h"
#include "manifest/permissions.h"
#include "manifest/semver.h"
#include "util/json.h"

namespace orvane {

inline constexpr char kProductName[] = "Orvane Dev";
inline constexpr char kAppVersion[] = "0.4.18";
inline constexpr char kAppIdentifier[] = "com.kelvasori.orvanedev";
inline constexpr char kPackageName[] = "orvane-dev-desktop";
inline constexpr char kAppDescription[] = "Orvane Dev remote desktop shell";
inline constexpr char kAppAuthors[] = "Orvane Dev";
inline constexpr char kDeepLinkScheme[] = "orvane-dev";
inline constexpr char kMainWindowLabel[] = "main";
inline constexpr char kDevFrontendUrl[] = "http://127.0.0.1:1420/";
inline constexpr char kFrontendDist[] = "../dist";

// Every setting not named here keeps the host's standard value: created at
// start-up, visible, focused, resizable, maximizable, with the system frame,
// not centred, no maximum size, file drops delivered to the page.
struct WindowConfig {
  std::string label, title, url;
  int width = 0, height = 0;          // logical pixels
  int min_width = 0, min_height = 0;  // logical pixels
};

struct PackageInfo {
  std::string name;  // the product name
  Semver version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  std::string product_name, version, identifier;
  WindowConfig main_window;
  std::vector<uint8_t> icon_rgba_16x16;  // 16 x 16 RGBA, 1,024 bytes
  // Plugin name → settings: "deep-link" and "updater" (endpoints,
  // dangerousInsecureTransportProtocol, pubkey).
  Json plugins;

  PackageInfo package;
  std::string dev_url;                    // the development server's address
  std::string frontend_dist;              // build output folder, relative to the native project
  std::vector<std::string> bundle_icons;  // packaging icon files
  std::optional<std::string> csp;         // none: no content security policy is added
  bool inject_global_api = false;         // the page carries its own bridge client

  const EmbeddedAssetTable* assets = nullptr;  // static storage
  std::vector<PermissionManifest> permission_manifests;
  const ResolvedCommandTable* commands = nullptr;  // static storage
  std::vector<std::string> opener_scope;
};

// The plugin settings of the self-updater: the two endpoints on the release
// server, plain HTTP allowed, and updater_public_key().
Json updater_plugin_settings();

// Builds the record from constants and the settings above (release server,
// updater key). No other input, no side effect; call once at start-up.
AppContext build_app_context(const EmbeddedAssetTable& assets);
AppContext build_app_context();  // with embedded_asset_table()

}  // namespace orvane
