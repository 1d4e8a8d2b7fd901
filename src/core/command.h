#pragma once
// What a command body sees of a call, and the table that names every command.
//
// A call arrives with its name, its payload (normally a JSON object of named
// arguments; a raw byte body is possible), the calling window, and a responder
// that answers it exactly once. Bodies read their arguments through ArgReader,
// which produces the bridge's texts for missing and mistyped arguments, and
// answer with a JSON value or an error text (the display text of their error).
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/desktop_error.h"
#include "core/desktop_state.h"
#include "core/host.h"
#include "util/json.h"
#include "util/json_decode.h"

namespace orvane {

using Payload = std::variant<Json, std::vector<uint8_t>>;
// The answer to a call: a JSON result, or an error text that rejects the call.
using Reply = std::expected<Json, std::string>;

struct Call {
  std::string name;
  Payload payload = Json::object();
  std::string window_label = "main";
  // False when the calling webview is not the main webview of its window.
  bool from_window_webview = true;
  // Called exactly once, from any thread.
  std::function<void(Reply)> respond;
};

// A call a pool job answers. Owned by the job (through a shared pointer) and
// by whoever posted it; when the last owner lets go of a call still
// unanswered (the pool shut down with the job queued, so it never ran), the
// call is answered with `unanswered`, and no page waits forever on it.
class PendingCall {
 public:
  PendingCall(Call call, std::string unanswered) : call_(std::move(call)), unanswered_(std::move(unanswered)) {}
  ~PendingCall() {
    if (!answered_) call_.respond(std::unexpected(std::move(unanswered_)));
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  const Call& call() const { return call_; }
  Call& call() { return call_; }
  void respond(Reply reply) {
    answered_ = true;
    call_.respond(std::move(reply));
  }

 private:
  Call call_;
  std::string unanswered_;
  bool answered_ = false;
};

// The answer to a call its pool dropped unrun at shutdown.
inline constexpr std::string_view kShuttingDownText = "the program is shutting down";

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);

// A progress channel of the calling page ("__CHANNEL__:<id>").
class Channel {
 public:
  Channel(Host* host, std::string window, uint64_t id) : host_(host), window_(std::move(window)), id_(id) {}
  void send(const Json& message) const { host_->send_channel(window_, id_, message); }
  uint64_t id() const { return id_; }

 private:
  Host* host_;
  std::string window_;
  uint64_t id_;
};

class ArgReader {
 public:
  ArgReader(const Call& call, Host& host) : call_(call), host_(host) {}

  template <class T>
  std::expected<T, std::string> required(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr) {
      return std::unexpected(
          wrap(key, "command " + call_.name + " missing required key " + std::string(key)));
    }
    auto d = decode_json<T>(**v);
    if (!d) return std::unexpected(wrap(key, d.error()));
    return std::move(*d);
  }

  template <class T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const {
    auto v = lookup(key);
    if (!v) return std::unexpected(v.error());
    if (*v == nullptr || (*v)->is_null()) return std::optional<T>{};
    auto d = decode_json<T>(**v);
    if (!d) return std::unexpected(wrap(key, d.error()));
    return std::optional<T>(std::move(*d));
  }

  std::expected<Channel, std::string> channel(std::string_view key) const;

  // The calling window's label; fails when the caller is not a window's main webview.
  std::expected<std::string, std::string> window() const;

 private:
  // The argument's value, nullptr when the key is absent, or the byte-payload error.
  std::expected<const Json*, std::string> lookup(std::string_view key) const;
  std::string wrap(std::string_view key, std::string_view reason) const {
    return invalid_args_text(key, call_.name, reason);
  }

  const Call& call_;
  Host& host_;
};

struct CommandContext {
  const Call& call;
  Host& host;
  DesktopState& state;
  ArgReader args;
  // Requested when the program shuts down: a body that waits on a network
  // peer itself (rather than on a thread of the registry) gives up then.
  std::stop_token stop;
};

// Sync: the body runs on the serial worker, after every call made before it.
// Async: the body runs as a job of the task pool; calls answer as they end.
// Parallel: a synchronous body that waits on a network peer for up to a
// minute; it runs as a job of the task pool, beside the serial worker, so
// the calls queued there (terminal keystrokes, cancels) are not held up
// behind it. It keeps no order with other calls.
// Log: the page's log lines, in call order on a worker of their own, so a
// line is written when the page sends it, not after the serial worker's
// slower calls.
// Keyring: the credential store's calls, in call order on a worker of their
// own: a store that does not answer (or waits on an unlock prompt) holds only
// the calls queued behind it there, never keystrokes, cancels or other
// synchronous calls; the shutdown's stop token cancels the running one.
enum class CommandKind { Sync, Async, Parallel, Log, Keyring };
using CommandBody = std::function<Reply(CommandContext&)>;

struct Command {
  std::string name;
  CommandKind kind;
  CommandBody body;
};

// Name → command. Names are matched byte for byte.
class CommandTable {
 public:
  void add(std::string name, CommandKind kind, CommandBody body);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;
  size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

// Adapters from a body's typed outcome to a Reply.
inline Reply reply_error(const DesktopError& e) { return std::unexpected(display_desktop_error(e)); }

template <class T, class ToJson>
Reply to_reply(std::expected<T, DesktopError> r, ToJson&& to_json) {
  if (!r) return reply_error(r.error());
  return to_json(*r);
}
inline Reply to_reply(std::expected<void, DesktopError> r) {
  if (!r) return reply_error(r.error());
  return Json(nullptr);
}
inline Reply to_reply(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

}  // namespace orvane
