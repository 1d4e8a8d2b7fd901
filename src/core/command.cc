/*
 * Reads a call's arguments by key and keeps the table that maps command names to their bodies.
 * Argument reads go through lookup, which rejects a byte payload before any key is searched;
 * channel builds on the typed read of a string and then parses the id out of it.
 */
#include "core/command.h"

#include <charconv>
#include <fmt/format.h>
#include <stdexcept>

#include "util/json_repeated_keys.h"

namespace orvane {
namespace {
constexpr std::string_view kChannelPrefix = "__CHANNEL__:";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<const Json*, std::string> ArgReader::lookup(std::string_view key) const {
  if (std::holds_alternative<std::vector<uint8_t>>(call_.payload)) {
    return std::unexpected(wrap(key, fmt::format("command {} expected a value for key {} but the IPC call used a "
                                                 "bytes payload",
                                                 call_.name, key)));
  }
  // Cannot throw: the variant's only other alternative has returned above.
  const Json& payload = std::get<Json>(call_.payload);
  // A payload read from text keeps a repeated key (json_repeated_keys.h); the
  // argument is what a parsed value would hold, the last one.
  return last_member(payload, key);
}

std::expected<Channel, std::string> ArgReader::channel(std::string_view key) const {
  auto text = required<std::string>(key);
  if (!text) return std::unexpected(text.error());
  const std::string& value = *text;
  uint64_t id = 0;
  bool ok = value.starts_with(kChannelPrefix);
  if (ok) {
    const char* first = value.data() + kChannelPrefix.size();
    const char* last = value.data() + value.size();
    auto [ptr, ec] = std::from_chars(first, last, id);
    // The whole rest must be digits that fit 64 bits: "__CHANNEL__:7" gives 7, while
    // "__CHANNEL__:7x" stops before last and fails, as do an empty id and "-1".
    ok = ec == std::errc() && ptr == last && first != last;
  }
  if (!ok) {
    return std::unexpected(
        fmt::format("invalid channel value `{}`, expected a string in the `{}ID` format", value, kChannelPrefix));
  }
  // The channel copies the label but keeps a bare pointer to the host, so it may outlive the call
  // but not the host.
  return Channel(&host_, call_.window_label, id);
}

std::expected<std::string, std::string> ArgReader::window() const {
  if (!call_.from_window_webview) return std::unexpected(std::string("current webview is not a WebviewWindow"));
  return call_.window_label;
}

void CommandTable::add(std::string name, CommandKind kind, CommandBody body) {
  // Without this check emplace would silently keep the first body.
  if (commands_.count(name)) throw std::logic_error("command registered twice: " + name);
  Command c{name, kind, std::move(body)};
  commands_.emplace(std::move(name), std::move(c));
}

// The pointer stays valid across later adds, since map nodes do not move.
const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : commands_) out.push_back(name);
  return out;
}

}  // namespace orvane
