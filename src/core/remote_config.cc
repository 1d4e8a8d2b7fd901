/*
 * Converts RemoteConfig to and from JSON. Text is parsed with a callback that notes repeated keys,
 * then decoded by the shared schema; an already parsed value goes straight to the schema, so it
 * gets neither the duplicate check nor a position in its errors. Writing is spelled out by hand,
 * so the key names in schema(), known_keys() and remote_config_to_json must stay in step.
 */
#include "core/remote_config.h"

#include <fmt/format.h>
#include <regex>
#include <set>
#include <vector>

#include "util/json_decode.h"

namespace orvane {
namespace {

// Built once, on first use; initialisation of a local static is thread-safe, and later calls share
// the same object.
const RecordSchema<RemoteConfig>& schema() {
  static const RecordSchema<RemoteConfig> s = [] {
    RecordSchema<RemoteConfig> r("RemoteConfig");
    r.required("host", &RemoteConfig::host)
        .required("port", &RemoteConfig::port)
        .required("username", &RemoteConfig::username)
        .optional("password", &RemoteConfig::password)
        .optional("privateKey", &RemoteConfig::private_key)
        .required("installRoot", &RemoteConfig::install_root)
        .required("remotePort", &RemoteConfig::remote_port)
        .required("localPort", &RemoteConfig::local_port)
        .optional("authUsername", &RemoteConfig::auth_username)
        .optional("authPassword", &RemoteConfig::auth_password);
    return r;
  }();
  return s;
}

// Limits the duplicate check to the record's own keys, so an unknown key may repeat. A field added
// to the schema but not here could be given twice without an error.
const std::set<std::string>& known_keys() {
  static const std::set<std::string> keys = {"host",        "port",       "username",  "password",     "privateKey",
                                             "installRoot", "remotePort", "localPort", "authUsername", "authPassword"};
  return keys;
}

// Tests for blankness but does not trim: " \t" gives nullopt, while " a " comes back with its
// spaces.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  if (v->find_first_not_of(" \t\r\n\f\v") == std::string::npos) return std::nullopt;
  return v;
}

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// 1-based line and column of byte offset `pos` in `text`.
std::pair<size_t, size_t> line_column(std::string_view text, size_t pos) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return {line, column};
}

// nlohmann's message without its "[json.exception...] parse error at ...: "
// preamble, so it reads like the other reading errors.
std::string syntax_message(const std::string& what) {
  static const std::regex kPreamble(
      R"(^\[json\.exception\.[a-z_]+\.\d+\] (parse error( at line \d+, column \d+)?: )?)");
  return std::regex_replace(what, kPreamble, "");
}

}  // namespace

std::expected<RemoteConfig, std::string> RemoteConfig::from_json_value(const Json& v) { return schema().decode(v); }

std::expected<RemoteConfig, std::string> deserialize_remote_config(const Json& v) {
  return RemoteConfig::from_json_value(v);
}

std::optional<std::string> RemoteConfig::effective_password() const { return non_blank(password); }
std::optional<std::string> RemoteConfig::effective_private_key() const { return non_blank(private_key); }

std::expected<RemoteConfig, std::string> parse_remote_config(std::string_view text) {
  // nlohmann skips a UTF-8 byte-order mark; JSON text may not start with one.
  if (text.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("expected value at line 1 column 1"));

  // Duplicate keys of the record itself are an error; the parser callback sees
  // each key of the top-level object before the value is stored over the
  // first one. The byte position is not known there, so it is reported at the
  // end of the text.
  std::optional<std::string> duplicate;
  std::vector<std::set<std::string>> seen_stack;
  auto callback = [&](int depth, nlohmann::ordered_json::parse_event_t event, Json& parsed) {
    using E = nlohmann::ordered_json::parse_event_t;
    if (event == E::object_start) seen_stack.emplace_back();
    if (event == E::object_end && !seen_stack.empty()) seen_stack.pop_back();
    // Depth 1 means a key of the top-level object. The stack size alone would not do: in
    // [{"host":1}] the stack also holds one set, but the depth is 2. The first duplicate found is
    // the one reported.
    if (event == E::key && depth == 1 && seen_stack.size() == 1 && !duplicate) {
      const std::string key = parsed.get<std::string>();
      if (known_keys().count(key) && !seen_stack.back().insert(key).second) duplicate = key;
    }
    // Returning false would make the parser discard the value.
    return true;
  };

  auto parsed = parse_json_text(text, callback);
  const auto [end_line, end_column] = line_column(text, text.size());
  if (!parsed && parsed.error().too_deep) {
    return std::unexpected(fmt::format("{} at line {} column {}", parsed.error().message, end_line, end_column));
  }
  if (!parsed) {
    const size_t byte = parsed.error().byte;
    // Turns a 1-based byte into an offset: byte 5 on a single line gives column 5. Zero is kept at
    // 0, since subtracting would wrap round to a huge offset.
    const auto [line, column] = line_column(text, byte > 0 ? byte - 1 : 0);
    return std::unexpected(
        fmt::format("{} at line {} column {}", syntax_message(parsed.error().message), line, column));
  }
  const Json& value = *parsed;
  // Checked before decoding, so a repeated key is reported ahead of a missing or mistyped field,
  // but after syntax errors.
  if (duplicate) {
    return std::unexpected(fmt::format("{} at line {} column {}", duplicate_field_text(*duplicate), end_line, end_column));
  }
  auto cfg = schema().decode(value);
  if (!cfg) return std::unexpected(fmt::format("{} at line {} column {}", cfg.error(), end_line, end_column));
  return cfg;
}

// Passwords are included as they are; desktop_config_text clears them in a copy before calling
// this.
Json remote_config_to_json(const RemoteConfig& cfg) {
  Json j = Json::object();
  j["host"] = cfg.host;
  j["port"] = cfg.port;
  j["username"] = cfg.username;
  j["password"] = optional_json(cfg.password);
  j["privateKey"] = optional_json(cfg.private_key);
  j["installRoot"] = cfg.install_root;
  j["remotePort"] = cfg.remote_port;
  j["localPort"] = cfg.local_port;
  j["authUsername"] = optional_json(cfg.auth_username);
  j["authPassword"] = optional_json(cfg.auth_password);
  return j;
}

std::string serialize_remote_config(const RemoteConfig& cfg) {
  // The replace handler substitutes invalid UTF-8, where the default one would throw.
  return remote_config_to_json(cfg).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace orvane
