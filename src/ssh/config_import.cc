/*
 * Imports the hosts of the user's SSH client configuration. It locates the home folder, has the
 * parser read the config with its includes, then drops duplicates and logs the count. A read
 * failure is wrapped in a message that names the top config, even when an included file caused it.
 */
#include "ssh/config_import.h"

#include <set>
#include <string>

#include "core/desktop_log.h"
#include "ssh/config_import_texts.h"
#include "ssh/config_parser.h"
#include "ssh/keys.h"

namespace orvane::ssh {

Json local_ssh_host_to_json(const LocalSshHost& host) {
  Json j = Json::object();
  j["alias"] = host.alias;
  j["hostName"] = host.host_name;
  j["user"] = host.user ? Json(*host.user) : Json(nullptr);
  j["port"] = host.port ? Json(*host.port) : Json(nullptr);
  j["identityFile"] = host.identity_file ? Json(*host.identity_file) : Json(nullptr);
  return j;
}

void dedup_local_ssh_hosts(std::vector<LocalSshHost>& hosts) {
  std::set<std::string> seen;
  std::erase_if(hosts, [&](const LocalSshHost& h) {
    // The newline keeps fields apart: alias "a" with host "bc" and alias "ab" with host "c" give
    // different keys.
    const std::string key =
        h.alias + "\n" + h.host_name + "\n" + h.user.value_or("") + "\n" + std::to_string(h.port.value_or(22));
    return !seen.insert(key).second;
  });
}

std::expected<std::vector<LocalSshHost>, DesktopError> import_local_ssh_hosts() {
  const auto home = local_home_dir();
  if (!home) return std::unexpected(DesktopError::message(config_import_texts::kNoHomeFolder));
  const std::filesystem::path ssh_dir = *home / ".ssh";
  const std::filesystem::path config = ssh_dir / "config";
  desktop_log(config_import_texts::kLogCommand + config.string());

  // New for each import and shared by its whole include tree, so a later import reads the files
  // again.
  VisitedConfigFiles visited;
  auto hosts = read_ssh_config_file(config, ssh_dir, visited, 0);
  if (!hosts) {
    return std::unexpected(DesktopError::message(config_import_texts::kReadFailedPrefix + config.string() + " (" +
                                                 display_desktop_error(hosts.error()) + ")"));
  }
  dedup_local_ssh_hosts(*hosts);
  desktop_log(config_import_texts::kLogFoundPrefix + std::to_string(hosts->size()) +
              config_import_texts::kLogFoundSuffix);
  return std::move(*hosts);
}

}  // namespace orvane::ssh
