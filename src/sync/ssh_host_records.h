#pragma once
// The records of the SSH host list sync: the desktop's machine profiles as
// the front end sends them, the service's machines and check answers as it
// returns them, and the summary of a run. Plain values; safe to copy between
// threads.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/remote_config.h"
#include "util/json.h"

namespace orvane::sync {

// One profile of the front end (argument `profiles`). Read from a JSON object
// (unknown keys skipped, null = absent) or an array of the three values.
struct DesktopSshProfile {
  std::optional<std::string> name;
  // "local" marks the profile of the local service; anything else, or none,
  // an SSH machine.
  std::optional<std::string> kind;
  RemoteConfig config;

  static std::expected<DesktopSshProfile, std::string> from_json_value(const Json& v);
};

// One machine of the service's list. `id` must be a JSON string.
struct OrvaneSshHost {
  std::string id;
  std::optional<std::string> hostname;
  std::optional<std::string> username;
  std::optional<uint16_t> port;

  static std::expected<OrvaneSshHost, std::string> from_json_value(const Json& v);
};

// The service's answer to a reachability check.
struct OrvaneSshHostStatus {
  std::optional<bool> reachable;
  std::optional<std::string> message;
  std::optional<std::string> error;

  static std::expected<OrvaneSshHostStatus, std::string> from_json_value(const Json& v);
};

// The result of a run: `reachable` + `unreachable` == `synced`.
struct SshProfileSyncSummary {
  uint64_t synced = 0;
  uint64_t reachable = 0;
  uint64_t unreachable = 0;

  bool operator==(const SshProfileSyncSummary&) const = default;
};

// {"synced":…,"reachable":…,"unreachable":…}, keys in this order.
Json summary_to_json(const SshProfileSyncSummary& summary);

}  // namespace orvane::sync
