/*
 * Holds the constant command and address tables and builds the permission manifests and
 * capabilities from them. Manifests and capabilities are tied together only by strings:
 * allow_permission_id() derives the program's identifiers for both, and a framework set is named
 * by its manifest key plus ":default". A command added to the program list therefore gains a
 * permission and a main-window grant together, while the remote window's grants are spelled out by
 * hand. The tables are function-local statics, so returned references stay valid; manifests and
 * capabilities are built anew on each call and belong to the caller.
 */
#include "manifest/acl_data.h"

#include <algorithm>

namespace orvane {
namespace {

// The views refer to string literals in framework_modules(), so copies of a row never dangle.
struct FrameworkModule {
  std::string_view manifest;  // "core:app", "dialog", ...
  std::string_view module;    // the name in "plugin:<module>|<command>"
  // Bare names with underscores. They form both the module's whole permission list and its
  // "default" set, so a command left out here has no permission at all.
  std::vector<std::string_view> default_commands;
};

// Only the commands of each module's "default" set are listed: nothing else
// of the framework is granted to any window.
const std::vector<FrameworkModule>& framework_modules() {
  static const std::vector<FrameworkModule> modules = {
      {"core:app", "app",
       {"version", "name", "framework_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"core:event", "event", {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image", "image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu", "menu",
       {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup", "create_default",
        "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled", "set_enabled", "set_accelerator",
        "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
      {"core:path", "path",
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"core:resources", "resources", {"close"}},
      {"core:tray", "tray",
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"core:webview", "webview", {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window", "window",
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
      {"deep-link", "deep-link", {"get_current"}},
      {"dialog", "dialog", {"message", "save", "open"}},
      {"opener", "opener", {"open_url", "reveal_item_in_dir"}},
      {"process", "process", {"exit", "restart"}},
      {"updater", "updater", {"check", "download", "install", "download_and_install"}},
  };
  return modules;
}

// Permission identifiers use dashes while command names keep underscores: "set_temp_dir_path"
// becomes "set-temp-dir-path".
std::string dashed(std::string_view command) {
  std::string out(command);
  std::ranges::replace(out, '_', '-');
  return out;
}

}  // namespace

// Each entry becomes one permission and, "return_to_manager" apart, one main-window grant. Nothing
// checks for duplicates, so a repeated name would produce two permissions with the same
// identifier.
const std::vector<std::string_view>& granted_program_commands() {
  static const std::vector<std::string_view> commands = {
      "cached_connection_status", "connect_and_launch", "connect_local_service", "desktop_download_url",
      "desktop_fs_delete", "desktop_fs_download", "desktop_fs_list", "desktop_fs_mkdir", "desktop_fs_read_text",
      "desktop_fs_rename", "desktop_fs_upload", "desktop_fs_write_text", "desktop_log_file", "disconnect_tunnel",
      "import_local_ssh_hosts", "load_desktop_config", "navigate_app_url", "open_external_url",
      "open_remote_window", "open_service_proxy", "probe_remote_server_version", "remote_fs_bookmarks_add",
      "remote_fs_bookmarks_list", "remote_fs_bookmarks_remove", "remote_fs_cancel", "remote_fs_delete",
      "remote_fs_download", "remote_fs_filetype", "remote_fs_image_thumbnail", "remote_fs_invalidate_cache",
      "remote_fs_list_v2", "remote_fs_read_head", "remote_fs_stat", "remote_fs_upload", "resize_ssh_terminal",
      "return_to_manager", "save_desktop_config", "secret_del", "secret_get", "secret_set", "start_ssh_terminal",
      "stop_ssh_terminal", "sync_api_download", "sync_api_request", "sync_orvane_ssh_profiles",
      "team_space_delete_local", "team_space_desktop_token", "team_space_get_local_skill",
      "team_space_get_local_tool", "team_space_install_local", "team_space_install_team_bundle",
      "team_space_list_installed", "team_space_list_local", "team_space_list_trash",
      "team_space_push_snapshot_to_remote", "team_space_put_local_skill", "team_space_put_local_tool",
      "team_space_restore_trash", "team_space_snapshot_local", "team_space_uninstall_local",
      "upgrade_remote_server", "write_desktop_log", "write_ssh_terminal",
  };
  return commands;
}

// "desktop_fs_list" gives "allow-desktop-fs-list". Names that differ only in "_" against "-" would
// collide, so keep commands to underscores.
std::string allow_permission_id(std::string_view command) { return "allow-" + dashed(command); }

std::vector<PermissionManifest> permission_manifests() {
  std::vector<PermissionManifest> out;

  // The program's manifest: one permission per command, no sets, no scopes.
  PermissionManifest app{kAppAclKey, "", {}, {}};
  for (auto command : granted_program_commands()) {
    // Only the identifier is dashed; the granted command keeps its exact spelling, which with the
    // empty prefix is also its resolved key.
    app.permissions.push_back({allow_permission_id(command), {std::string(command)}});
  }
  out.push_back(std::move(app));

  // "core" only gathers the default sets of the nine core modules.
  PermissionManifest core{"core", "", {}, {}};
  for (const auto& m : framework_modules()) {
    // The first match creates the "default" set. Members are qualified, such as
    // "core:app:default", because they live in other manifests; "core" has no permissions of its
    // own.
    if (m.manifest.starts_with("core:")) core.sets["default"].push_back(std::string(m.manifest) + ":default");
  }
  out.push_back(std::move(core));

  for (const auto& m : framework_modules()) {
    // For the event module the key is "core:event" but the prefix is "plugin:event|", so "listen"
    // resolves to "plugin:event|listen". Mixing up the two names would break either the set
    // references or the command keys.
    PermissionManifest manifest{std::string(m.manifest), "plugin:" + std::string(m.module) + "|", {}, {}};
    // This reference points into the manifest, so it must not be used after the move below.
    auto& default_set = manifest.sets["default"];
    for (auto command : m.default_commands) {
      manifest.permissions.push_back({allow_permission_id(command), {std::string(command)}});
      // Unqualified, since the permission sits in the same manifest.
      default_set.push_back(allow_permission_id(command));
    }
    out.push_back(std::move(manifest));
  }
  return out;
}

std::vector<Capability> capabilities(std::string_view release_host) {
  Capability main_window;
  main_window.windows = {"main"};
  main_window.local = true;
  for (auto command : granted_program_commands()) {
    // Going back to the manager is left to the remote windows, whose capability below grants it.
    if (command != "return_to_manager") main_window.permissions.push_back(allow_permission_id(command));
  }
  // "core:default" expands through the "core" manifest to the default sets of the nine core
  // modules; the other five name a plugin manifest directly.
  for (auto set : {"core:default", "deep-link:default", "dialog:default", "opener:default", "process:default",
                   "updater:default"}) {
    main_window.permissions.emplace_back(set);
  }

  // `local` keeps its default of false, so these grants apply to pages matching the address
  // patterns and not to the program's own pages.
  Capability remote_window;
  // A glob, unlike the exact "main" above: "remote-1" matches, and so does any other label with
  // that prefix.
  remote_window.windows = {"remote-*"};
  remote_window.remote_urls = {"http://127.0.0.1:*", "http://localhost:*",
                               "http://" + std::string(release_host) + ":*"};
  // Written out in dashed form, so they must equal what allow_permission_id() returns. Renaming
  // one of these commands in the program list needs the same change here.
  remote_window.permissions = {"allow-desktop-download-url", "allow-write-desktop-log", "allow-return-to-manager"};

  return {std::move(main_window), std::move(remote_window)};
}

const std::vector<std::string_view>& opener_scope_allow() {
  static const std::vector<std::string_view> allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return allow;
}

}  // namespace orvane
