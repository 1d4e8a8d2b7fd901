#pragma once
// The import of the user's OpenSSH client configuration (~/.ssh/config and
// what it includes) as machine profiles the front end can offer. Nothing is
// stored; only six keywords are read (config_parser.h).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/desktop_error.h"
#include "util/json.h"

namespace orvane::ssh {

// One concrete host alias of the configuration.
struct LocalSshHost {
  std::string alias;                          // one pattern of a Host line
  std::string host_name;                      // the block's HostName, else the alias
  std::optional<std::string> user;            // the block's last User
  std::optional<uint16_t> port;               // the block's last Port
  std::optional<std::string> identity_file;   // the block's first IdentityFile, unexpanded

  bool operator==(const LocalSshHost&) const = default;
};

// {"alias","hostName","user","port","identityFile"} in that order, null for
// absent values.
Json local_ssh_host_to_json(const LocalSshHost& host);

// Keeps the first host of each (alias, hostName, user, port) — user absent
// counts as empty, port absent as 22, compared exactly — in order.
// identityFile plays no part.
void dedup_local_ssh_hosts(std::vector<LocalSshHost>& hosts);

// Body of the command `import_local_ssh_hosts`: reads ~/.ssh/config with its
// includes, drops duplicates and returns the hosts in file order. Writes the
// log lines "command import_local_ssh_hosts <config path>" and, on success,
// "import_local_ssh_hosts found <n> hosts". A missing config gives no hosts,
// as does one that is not a regular file (a FIFO never holds the import).
// Errors (messages): "无法定位本机用户目录" without a home folder;
// "读取 SSH 配置失败: <config path> (<cause>)" when a file exists but cannot be
// read as UTF-8 text. Any thread.
std::expected<std::vector<LocalSshHost>, DesktopError> import_local_ssh_hosts();

}  // namespace orvane::ssh
