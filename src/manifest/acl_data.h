#pragma once
// The permission data of the program: its own manifest of "allow-…"
// permissions, the framework modules' default sets, and the two
// capabilities. Plain data; permissions.h resolves it into the table that
// the command bridge checks.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Key of the program's own manifest beside the framework's.
inline constexpr char kAppAclKey[] = "__app-acl__";

// One named permission: the commands it grants (bare names within its manifest).
struct Permission {
  std::string identifier;
  std::vector<std::string> commands;
};

struct PermissionManifest {
  std::string key;  // "__app-acl__", "core:event", "dialog", ...
  // The prefix of the resolved command key: "" for program commands,
  // "plugin:event|" for the event module, "plugin:dialog|" for the dialog plugin.
  std::string command_prefix;
  std::vector<Permission> permissions;
  // Permission sets by name ("default"); members are permission identifiers
  // of this manifest or qualified references "<manifest>:<set>".
  std::map<std::string, std::vector<std::string>> sets;
};

struct Capability {
  std::vector<std::string> windows;  // label globs
  bool local = false;                // grants apply to the program's own pages
  std::vector<std::string> remote_urls;  // address patterns, for remote pages
  // Program permissions by identifier; framework ones as "<manifest>:<set or permission>".
  std::vector<std::string> permissions;
};

// The 63 commands with an "allow-…" permission: every program command except
// `ensure_tunnel`, in alphabetical order.
const std::vector<std::string_view>& granted_program_commands();

// "allow-" + the command with "_" written as "-".
std::string allow_permission_id(std::string_view command);

// The program's manifest first, then the framework's, as the bridge reads them.
std::vector<PermissionManifest> permission_manifests();

// The main-window and the remote-window capability; `release_host` is the
// release server's host name of the third remote address pattern
// ("http://<host>:*"). The pattern names the host only: pages of that host are
// trusted on every port, whichever port the release server itself is set to.
std::vector<Capability> capabilities(std::string_view release_host);

// The opener plugin's global scope ("mailto:*", "tel:*", "http://*", "https://*").
const std::vector<std::string_view>& opener_scope_allow();

}  // namespace orvane
