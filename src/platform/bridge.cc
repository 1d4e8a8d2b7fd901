#include "platform/bridge.h"

#include <atomic>
#include <expected>
#include <memory>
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

// The JavaScript context that answers are built in: the program's own,
// made on the UI thread on first use and kept for the program's whole life.
//
// The context a script message arrives with is WebKit's, shared between
// messages, and WebKit lets it go after about 10 s without a message or a
// script run. A call answered later in that context held its last
// reference, and letting it go then tore down a JavaScript engine while
// WebKit's next one lived, which now and then crashed the program (in
// JavaScriptCore's string table). So no call keeps WebKit's context, and the
// program's own one is never torn down.
JSCContext* answer_context() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

// Answers one page call exactly once, on the UI thread, whichever thread the
// command finishes on. The reply is JSON text {id, ok, value | error} that the
// bridge world hands to the page.
//
// The reply is WebKit's, which only the UI thread may touch, and the last
// holder of a responder is often the command's own thread, which drops its
// call after answering. So it is let go on the UI thread: right after the
// answer, or, for a call never answered, there or posted there (not posted
// from the UI thread itself, which may be tearing its queue down).
class Responder {
 public:
  Responder(GtkHost& host, WebKitScriptMessageReply* reply, Json id)
      : host_(host), reply_(webkit_script_message_reply_ref(reply)), id_(std::move(id)) {}
  ~Responder() {
    if (reply_ == nullptr) return;
    if (host_.ui().on_ui_thread()) {
      webkit_script_message_reply_unref(reply_);
    } else {
      host_.post_ui([reply = reply_] { webkit_script_message_reply_unref(reply); });
    }
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  static void respond(const std::shared_ptr<Responder>& self, Reply reply) {
    if (self->answered_.exchange(true)) return;
    Json envelope = Json::object();
    envelope["id"] = self->id_;
    envelope["ok"] = reply.has_value();
    if (reply) {
      envelope["value"] = std::move(*reply);
    } else {
      envelope["error"] = std::move(reply.error());
    }
    std::string text = envelope.dump(-1, ' ', false, Json::error_handler_t::replace);
    self->host_.post_ui([self, text = std::move(text)] {
      JSCValue* value = jsc_value_new_string(answer_context(), text.c_str());
      webkit_script_message_reply_return_value(self->reply_, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(std::exchange(self->reply_, nullptr));
    });
  }

 private:
  GtkHost& host_;
  WebKitScriptMessageReply* reply_;
  Json id_;
  std::atomic<bool> answered_{false};
};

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
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler, kBridgeWorld);
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect_data(
      content, signal.c_str(), G_CALLBACK(on_message), new HandlerData{this, label},
      [](gpointer data, GClosure*) { delete static_cast<HandlerData*>(data); }, GConnectFlags(0));
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
  auto* d = static_cast<HandlerData*>(data);
  d->bridge->handle(d->label, value, reply);
  return TRUE;
}

void Bridge::handle(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
  // {page, call}: the sending document's address, added by the bridge world,
  // and the page's call {id, cmd, args} as JSON text.
  // Both are read with their nesting bounded, before anything copies,
  // compares or prints them: a call nested 100,000 deep would overflow the
  // stack. A call refused for its depth gets that as its error.
  Json envelope;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    envelope = parse_json_text(text).value_or(Json());
    g_free(text);
  }
  // The call is the page's own text: read with a repeated key kept, so that
  // the records among its arguments can refuse a field given twice.
  std::expected<Json, JsonTextError> message = std::unexpected(JsonTextError{});
  if (envelope.is_object() && envelope.contains("call") && envelope["call"].is_string()) {
    message = parse_json_keeping_repeated_keys(envelope["call"].get_ref<const std::string&>());
    if (!message && message.error().too_deep) {
      webkit_script_message_reply_return_error_message(reply, message.error().message.c_str());
      return;
    }
  }
  const Json* cmd_value = message ? last_member(*message, "cmd") : nullptr;
  if (!envelope.contains("page") || !envelope["page"].is_string() || cmd_value == nullptr ||
      !cmd_value->is_string()) {
    webkit_script_message_reply_return_error_message(reply, texts::kBadMessage);
    return;
  }
  const std::string cmd = cmd_value->get<std::string>();
  const Json* args_value = last_member(*message, "args");
  Json args = args_value != nullptr ? *args_value : Json::object();
  const Json* id_value = last_member(*message, "id");
  auto responder = std::make_shared<Responder>(host_, reply, id_value != nullptr ? *id_value : Json(nullptr));
  auto respond = [responder](Reply r) { Responder::respond(responder, std::move(r)); };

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
