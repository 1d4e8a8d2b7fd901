#pragma once
// Which window, showing which page, may call which command. The command
// bridge asks before the dispatcher sees a call; a refused call never reaches
// program code.
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/acl_data.h"
#include "manifest/url_pattern.h"

namespace orvane {

enum class PageKind {
  kLocal,   // the program's own embedded pages (orvane://localhost/...)
  kRemote,  // pages whose address matches the grant's pattern
};

struct CommandGrant {
  PageKind kind = PageKind::kLocal;
  std::optional<UrlPattern> url;     // set for remote grants
  std::vector<std::string> windows;  // label globs
};

// Command key → the grants that allow it. A program command's key is its
// bare name; a framework or plugin command's key is "plugin:<module>|<command>".
using ResolvedCommandTable = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

// Resolves the capabilities' permission references against the manifests.
// The error names a reference that resolves to nothing or a bad address pattern.
std::expected<ResolvedCommandTable, std::string> resolve_command_table(const std::vector<PermissionManifest>& manifests,
                                                                       const std::vector<Capability>& capabilities);

// The program's table, resolved once with release_server_host() (the first
// call reads the setting). Aborts the process if the compiled-in data does
// not resolve, which only a broken build or release host setting can cause.
const ResolvedCommandTable& resolved_command_table();

// True for addresses of the program's own pages: scheme "orvane", host
// "localhost", no port and no user information.
bool is_local_page(std::string_view page_url);

// True when the page at `page_url` in the window labelled `window_label` may
// call `command_key` (a program command's bare name, or
// "plugin:<module>|<command>"). Unknown keys are refused. Thread-safe.
bool command_allowed(const ResolvedCommandTable& table, std::string_view window_label, std::string_view page_url,
                     std::string_view command_key);
bool command_allowed(std::string_view window_label, std::string_view page_url, std::string_view command_key);

// The opener plugin's scope: mailto:*, tel:*, http://*, https://* (the scheme
// compared without regard to case).
bool opener_url_allowed(std::string_view url);

// The bridge's answer to a refused call: "Command <key> not allowed by ACL".
std::string acl_refusal_text(std::string_view command_key);

}  // namespace orvane
