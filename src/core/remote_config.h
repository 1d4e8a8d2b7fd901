#pragma once
// RemoteConfig: one SSH machine and the copy of the service installed on it.
// The most widely shared record: command argument `cfg`, the saved desktop
// configuration, the tunnel entries, and the field `cfg`/`config` of several
// request records. Read from JSON in the map form (unknown keys skipped,
// optional fields null or missing) or as an array of the ten values in order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace orvane {

struct RemoteConfig {
  std::string host;
  uint16_t port = 0;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::string install_root;
  uint16_t remote_port = 0;
  uint16_t local_port = 0;
  std::optional<std::string> auth_username;
  std::optional<std::string> auth_password;

  // Reads a parsed JSON value (argument `cfg` and embedded records).
  static std::expected<RemoteConfig, std::string> from_json_value(const Json& v);

  // The SSH password and key path as the SSH code uses them: a value that is
  // empty after trimming counts as absent.
  std::optional<std::string> effective_password() const;
  std::optional<std::string> effective_private_key() const;

  bool operator==(const RemoteConfig&) const = default;
};

std::expected<RemoteConfig, std::string> deserialize_remote_config(const Json& v);

// Reads JSON text: exactly one value with only JSON white space around it.
// A key given twice is an error. Errors end with " at line L column C".
std::expected<RemoteConfig, std::string> parse_remote_config(std::string_view text);

// The map form as a JSON value, all ten keys in order, null for absent.
Json remote_config_to_json(const RemoteConfig& cfg);

// The compact map form as text (no white space at all).
std::string serialize_remote_config(const RemoteConfig& cfg);

}  // namespace orvane
