/*
 * Turns capabilities, which name permissions, into a table from command key to grants, and answers
 * from it whether a window showing a page may call a command. Resolving follows each reference
 * through expand_reference and expand, which call each other until plain commands remain, and then
 * attaches the capability's grants to those commands. A query needs one grant under the key that
 * fits both the window label and the page; otherwise the call is refused. The program's own table
 * is resolved on first use and shared by later calls.
 */
#include "manifest/permissions.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "core/settings.h"
#include "manifest/embedded_assets.h"
#include "manifest/texts.h"
#include "util/glob.h"

namespace orvane {
namespace {

using CommandList = std::vector<std::string>;

const PermissionManifest* find_manifest(const std::vector<PermissionManifest>& manifests, std::string_view key) {
  for (const auto& m : manifests) {
    if (m.key == key) return &m;
  }
  return nullptr;
}

// Expands `name` (a set or a permission of `manifest`) into full command keys.
std::expected<void, std::string> expand(const std::vector<PermissionManifest>& manifests,
                                        const PermissionManifest& manifest, std::string_view name, int depth,
                                        CommandList& out);

// A reference is "<permission>" (the program's manifest) or "<manifest>:<name>",
// split at the last ":" so "core:app:default" names the set of "core:app".
std::expected<void, std::string> expand_reference(const std::vector<PermissionManifest>& manifests,
                                                  std::string_view reference, const PermissionManifest* within,
                                                  int depth, CommandList& out) {
  // Sets may contain sets, and this limit also stops sets that contain each other. A capability's
  // reference has depth 0 and each set adds one, so depth 8 still resolves and 9 is an error.
  if (depth > 8) return std::unexpected("permission sets nest too deeply at " + std::string(reference));
  const auto colon = reference.rfind(':');
  // A name without ":" belongs to the manifest it is written in: the program's for a capability,
  // the set's own for a member. `within` may be null, which is an error only for such names.
  const PermissionManifest* manifest = within;
  std::string_view name = reference;
  if (colon != std::string_view::npos) {
    manifest = find_manifest(manifests, reference.substr(0, colon));
    name = reference.substr(colon + 1);
  }
  if (manifest == nullptr) return std::unexpected("unknown permission " + std::string(reference));
  return expand(manifests, *manifest, name, depth, out);
}

std::expected<void, std::string> expand(const std::vector<PermissionManifest>& manifests,
                                        const PermissionManifest& manifest, std::string_view name, int depth,
                                        CommandList& out) {
  // Sets are tried first, so a set hides a permission of the same name. If a member fails, `out`
  // keeps the commands added so far, and the caller has to give it up.
  if (const auto set = manifest.sets.find(std::string(name)); set != manifest.sets.end()) {
    for (const auto& member : set->second) {
      if (auto r = expand_reference(manifests, member, &manifest, depth + 1, out); !r) return r;
    }
    return {};
  }
  for (const auto& p : manifest.permissions) {
    if (p.identifier != name) continue;
    // The prefix completes the key: with the prefix "plugin:x|" the command "open" becomes
    // "plugin:x|open".
    for (const auto& command : p.commands) out.push_back(manifest.command_prefix + command);
    return {};
  }
  return std::unexpected("unknown permission " + manifest.key + ":" + std::string(name));
}

// `page` is empty when the address did not parse, and then no remote grant matches. A local grant
// goes by `local` alone. A grant without window globs matches no window.
bool grant_matches(const CommandGrant& grant, std::string_view label, const std::optional<PageUrl>& page,
                   bool local) {
  const bool label_ok =
      std::ranges::any_of(grant.windows, [&](const std::string& glob) { return glob_match(glob, label); });
  if (!label_ok) return false;
  if (grant.kind == PageKind::kLocal) return local;
  return page && grant.url && grant.url->matches(*page);
}

}  // namespace

std::expected<ResolvedCommandTable, std::string> resolve_command_table(const std::vector<PermissionManifest>& manifests,
                                                                       const std::vector<Capability>& capabilities) {
  const PermissionManifest* app = find_manifest(manifests, kAppAclKey);
  ResolvedCommandTable table;
  for (const auto& cap : capabilities) {
    // Built once per capability and copied to each of its commands: a local capability with two
    // remote patterns makes three grants, all with the same window globs.
    std::vector<CommandGrant> grants;
    if (cap.local) grants.push_back({PageKind::kLocal, std::nullopt, cap.windows});
    for (const auto& text : cap.remote_urls) {
      auto pattern = UrlPattern::compile(text);
      if (!pattern) return std::unexpected("bad remote address pattern " + text);
      grants.push_back({PageKind::kRemote, std::move(pattern), cap.windows});
    }
    CommandList commands;
    for (const auto& reference : cap.permissions) {
      if (reference.find(':') == std::string::npos && app == nullptr) {
        return std::unexpected("unknown permission " + reference);
      }
      if (auto r = expand_reference(manifests, reference, app, 0, commands); !r) return std::unexpected(r.error());
    }
    for (const auto& key : commands) {
      // Appends rather than replaces, as several capabilities may grant one command. Repeated
      // grants do not change the answer, since a query needs just one match. A capability that is
      // neither local nor remote still creates the key, but adds nothing that allows a call.
      auto& list = table[key];
      list.insert(list.end(), grants.begin(), grants.end());
    }
  }
  return table;
}

const ResolvedCommandTable& resolved_command_table() {
  // A function-local static is initialised once even when several threads arrive together; the
  // others wait for the finished table.
  static const ResolvedCommandTable table = [] {
    auto resolved = resolve_command_table(permission_manifests(), capabilities(release_server_host()));
    if (!resolved) {
      std::fprintf(stderr, "command permission table: %s\n", resolved.error().c_str());
      std::abort();
    }
    return std::move(*resolved);
  }();
  return table;
}

bool is_local_page(std::string_view page_url) {
  const auto page = parse_page_url(page_url);
  return page && page->scheme == kAssetScheme && page->has_authority && !page->has_userinfo &&
         page->host == "localhost" && page->port.empty();
}

bool command_allowed(const ResolvedCommandTable& table, std::string_view window_label, std::string_view page_url,
                     std::string_view command_key) {
  const auto it = table.find(command_key);
  if (it == table.end()) return false;
  // Parsed once for all grants. If this fails, `local` is false as well, so no grant matches and
  // the call is refused.
  const auto page = parse_page_url(page_url);
  const bool local = is_local_page(page_url);
  return std::ranges::any_of(it->second,
                             [&](const CommandGrant& g) { return grant_matches(g, window_label, page, local); });
}

bool command_allowed(std::string_view window_label, std::string_view page_url, std::string_view command_key) {
  return command_allowed(resolved_command_table(), window_label, page_url, command_key);
}

bool opener_url_allowed(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string normalised(url);
  std::transform(normalised.begin(), normalised.begin() + static_cast<std::ptrdiff_t>(colon), normalised.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::ranges::any_of(opener_scope_allow(),
                             [&](std::string_view glob) { return glob_match(glob, normalised); });
}

std::string acl_refusal_text(std::string_view command_key) {
  return manifest_texts::kAclRefusedBefore + std::string(command_key) + manifest_texts::kAclRefusedAfter;
}

}  // namespace orvane
