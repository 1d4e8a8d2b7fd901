#include "platform/bridge.h"

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "manifest/permissions.h"
#include "platform/gtk_host.h"
#include "platform/page_scripts.h"
#include "platform/platform_texts.h"
#include "util/json_repeated_keys.h"

namespace orvane::platform {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

struct HandlerData {
  Bridge* bridge;
  std::string label;
};

// Answers one page call exactly once, whichever thread the command finishes
// on: a script run in the bridge world of the window's page, on the UI
// thread, in the order the answers come.
//
// The program keeps no JavaScript engine of its own and holds none of
// WebKit's past the signal that brought the call: the only engine in this
// process is the one WebKit makes for the messages it hands over and lets go
// after about 10 s of a quiet page. A second one on the UI thread (a context
// the program made, or WebKit's kept alive by a call that waited) made that
// teardown crash now and then, in JavaScriptCore's string table. So a call
// keeps only plain text: the window's label, the document's mark and the
// call's key.
struct Responder {
  GtkHost& host;
  std::string label;
  std::string mark;
  uint64_t key;
  std::atomic<bool> answered{false};

  void respond(Reply reply) {
    if (answered.exchange(true)) return;
    Json outcome = Json::object();
    outcome["ok"] = reply.has_value();
    if (reply) {
      outcome["value"] = std::move(*reply);
    } else {
      outcome["error"] = std::move(reply.error());
    }
    std::string script =
        bridge_answer_script(mark, key, outcome.dump(-1, ' ', false, Json::error_handler_t::replace));
    host.post_ui([&host = host, label = label, script = std::move(script)] {
      host.run_in_bridge_world(label, script);
    });
  }
};

// The call's key: a whole number the bridge world gave it.
std::optional<uint64_t> call_key(const Json& envelope) {
  if (!envelope.contains("key") || !envelope["key"].is_number_unsigned()) return std::nullopt;
  return envelope["key"].get<uint64_t>();
}

}  // namespace

void Bridge::add_plugin_command(std::string key, PluginHandler handler) { plugins_[std::move(key)] = std::move(handler); }

void Bridge::attach(WebKitUserContentManager* content, const std::string& label) {
  WebKitUserScript* api = webkit_user_script_new(kPageApiScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, api);
  webkit_user_script_unref(api);
  if (open_links_on_click_) {
    WebKitUserScript* click = webkit_user_script_new(kOpenerClickScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, click);
    webkit_user_script_unref(click);
  }
  WebKitUserScript* world =
      webkit_user_script_new_for_world(kBridgeWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, world);
  webkit_user_script_unref(world);

  // The handler exists only in the bridge world, so neither the page's own
  // scripts nor any sub-frame can post to it directly.
  // Without a reply: an answer is a script run in that world later, so no
  // JavaScript value is built for it here (see Responder).
  webkit_user_content_manager_register_script_message_handler_in_world(content, kBridgeHandler, kBridgeWorld);
  const std::string signal = std::string("script-message-received::") + kBridgeHandler;
  g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(on_message), new HandlerData{this, label},
      [](gpointer data, GClosure*) { delete static_cast<HandlerData*>(data); }, GConnectFlags(0));
}

void Bridge::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* d = static_cast<HandlerData*>(data);
  // WebKit's value, read here and not kept.
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  std::string message(text);
  g_free(text);
  d->bridge->handle(d->label, message);
}

void Bridge::handle(const std::string& label, const std::string& text) {
  // {page, mark, key, call}: the sending document's address and mark and the
  // bridge's key for the call, added by the bridge world, and the page's call
  // {id, cmd, args} as JSON text.
  // Both are read with their nesting bounded, before anything copies,
  // compares or prints them: a call nested 100,000 deep would overflow the
  // stack. A call refused for its depth gets that as its error.
  const Json envelope = parse_json_text(text).value_or(Json());
  // Only the bridge world posts here, and it always sends both: without
  // them there is no document to answer.
  const std::optional<uint64_t> key = envelope.is_object() ? call_key(envelope) : std::nullopt;
  if (!key || !envelope.contains("mark") || !envelope["mark"].is_string()) return;
  auto responder = std::make_shared<Responder>(host_, label, envelope["mark"].get<std::string>(), *key);
  auto respond = [responder](Reply r) { responder->respond(std::move(r)); };

  // The call is the page's own text: read with a repeated key kept, so that
  // the records among its arguments can refuse a field given twice.
  std::expected<Json, JsonTextError> message = std::unexpected(JsonTextError{});
  if (envelope.contains("call") && envelope["call"].is_string()) {
    message = parse_json_keeping_repeated_keys(envelope["call"].get_ref<const std::string&>());
    if (!message && message.error().too_deep) {
      respond(std::unexpected(message.error().message));
      return;
    }
  }
  const Json* cmd_value = message ? last_member(*message, "cmd") : nullptr;
  if (!envelope.contains("page") || !envelope["page"].is_string() || cmd_value == nullptr ||
      !cmd_value->is_string()) {
    respond(std::unexpected(std::string(texts::kBadMessage)));
    return;
  }
  const std::string cmd = cmd_value->get<std::string>();
  const Json* args_value = last_member(*message, "args");
  Json args = args_value != nullptr ? *args_value : Json::object();

  // The sender's own address, not the webview's: while a navigation is under
  // way the webview already names the page to come, and the page that is
  // leaving must not call with its rights.
  const std::string page_url = envelope["page"].get<std::string>();
  if (!command_allowed(label, page_url, cmd)) {
    respond(std::unexpected(acl_refusal_text(cmd)));
    return;
  }

  Call call;
  call.payload = std::move(args);
  call.window_label = label;
  call.respond = respond;
  if (cmd.starts_with(kPluginPrefix)) {
    auto it = plugins_.find(cmd);
    if (it == plugins_.end()) {
      respond(std::unexpected(texts::command_not_found(cmd)));
      return;
    }
    call.name = cmd.substr(cmd.find('|') + 1);
    it->second(std::move(call));
    return;
  }
  call.name = cmd;
  if (!invoke_ || !invoke_(std::move(call))) respond(std::unexpected(texts::command_not_found(cmd)));
}

}  // namespace orvane::platform
