// A by-hand reproducer: does WebKit's release of its shared JavaScript
// context, after a quiet page, crash the UI process while the program has a
// JavaScript engine of its own? Run through bench/js_engine_teardown_repro.sh,
// which starts many of these at once and counts how they ended.
//
//   js_engine_teardown_repro own|kept|none CYCLES [QUIET_MS [CALLS]]
//
// It follows the page bridge's road, cycle after cycle: a script in an
// isolated world posts CALLS calls (JSON text, 20 by default) to the native
// handler; the native side reads and holds them; nothing happens for
// QUIET_MS (longer than the 10 s after which WebKit lets its shared context
// go); then the calls are answered and the next cycle's posted.
//
// - own: the answer is a value built in a context of the program's own
//   (jsc_context_new, kept for the process's life) and returned through
//   WebKit's script message reply: two engines on the UI thread, and WebKit
//   tears its one down while the program's lives.
// - kept: the answer is built in WebKit's own context of the message, kept
//   from the message to the answer (after WebKit has let it go and made its
//   next one): the earlier road, for comparison.
// - none: the handler takes no reply; the answer is a script run in the
//   isolated world (webkit_web_view_evaluate_javascript, no callback), so the
//   only engine in the process is WebKit's.
//
// Prints "cycle N" once all of a cycle's answers reached the page, and "done"
// after the last cycle; a crash ends the process with its signal.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paint_mode.h"

namespace {

constexpr char kWorld[] = "repro-bridge";

// The isolated world's side: one call at a time, answered by key.
constexpr char kWorldScript[] = R"JS((function () {
  "use strict";
  var native = window.webkit.messageHandlers.repro;
  var calls = new Map();
  var nextKey = 1;
  window.__reproAnswer = function (key, text) {
    var done = calls.get(key);
    if (!done) return;
    calls.delete(key);
    done(text);
  };
  window.__reproCall = function (cycle, withReply, count) {
    var answers = [];
    for (var i = 0; i < count; i++) answers.push(call(cycle, withReply));
    Promise.all(answers).then(function () {
      window.webkit.messageHandlers.reproDone.postMessage(cycle);
    });
  };
  function call(cycle, withReply) {
    var key = nextKey++;
    var body = JSON.stringify({ id: cycle, cmd: "sync_api_request",
                                args: { method: "GET", path: "/hold/" + cycle, ["arg" + cycle]: cycle } });
    var message = JSON.stringify({ page: String(window.location.href), key: key, call: body });
    return new Promise(function (resolve) {
      calls.set(key, resolve);
      var sent = native.postMessage(message);
      if (withReply) sent.then(function (text) { window.__reproAnswer(key, text); });
    }).then(function (text) { return JSON.parse(text).id; });
  }
})();
)JS";

struct State {
  bool own = false;  // answers through WebKit's reply (own and kept)
  bool kept = false;
  int cycles = 0;
  int quiet_ms = 11500;
  int calls = 20;
  int cycle = 0;
  WebKitWebView* view = nullptr;
  // The calls held in this cycle: their replies (own) or keys (none).
  std::vector<WebKitScriptMessageReply*> held_replies;
  std::vector<JSCContext*> held_contexts;  // kept: each call's context
  std::vector<long> held_keys;
};

State state;

JSCContext* own_context() {
  static JSCContext* const context = jsc_context_new();
  return context;
}

void run_in_world(const std::string& script) {
  webkit_web_view_evaluate_javascript(state.view, script.c_str(), -1, kWorld, nullptr, nullptr, nullptr, nullptr);
}

void post_call() {
  ++state.cycle;
  run_in_world("window.__reproCall(" + std::to_string(state.cycle) + "," + (state.own ? "true" : "false") + "," +
               std::to_string(state.calls) + ")");
}

gboolean answer(gpointer) {
  const std::string text = "{\"id\":" + std::to_string(state.cycle) + ",\"ok\":true,\"value\":{\"status\":200}}";
  for (size_t i = 0; i < state.held_replies.size(); ++i) {
    WebKitScriptMessageReply* reply = state.held_replies[i];
    JSCValue* value = jsc_value_new_string(state.kept ? state.held_contexts[i] : own_context(), text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
  }
  state.held_replies.clear();
  for (JSCContext* context : state.held_contexts) g_object_unref(context);
  state.held_contexts.clear();
  for (long key : state.held_keys) {
    // The text as a JavaScript string literal: it holds no quote or
    // backslash of its own but the JSON's quotes.
    run_in_world("window.__reproAnswer(" + std::to_string(key) + ",'" + text + "')");
  }
  state.held_keys.clear();
  return G_SOURCE_REMOVE;
}

// Reads the call as the bridge does, and holds it for the quiet time.
long read_key(JSCValue* value) {
  long key = 0;
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    if (const char* k = std::strstr(text, "\"key\":")) key = std::strtol(k + 6, nullptr, 10);
    g_free(text);
  }
  return key;
}

gboolean on_call_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  read_key(value);
  state.held_replies.push_back(webkit_script_message_reply_ref(reply));
  if (state.kept) state.held_contexts.push_back(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
  if (state.held_replies.size() == 1) g_timeout_add(static_cast<guint>(state.quiet_ms), answer, nullptr);
  return TRUE;
}

void on_call(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  state.held_keys.push_back(read_key(webkit_javascript_result_get_js_value(result)));
  if (state.held_keys.size() == 1) g_timeout_add(static_cast<guint>(state.quiet_ms), answer, nullptr);
}

void on_done(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer) {
  std::printf("cycle %d\n", state.cycle);
  std::fflush(stdout);
  if (state.cycle >= state.cycles) {
    std::puts("done");
    std::fflush(stdout);
    std::exit(0);
  }
  post_call();
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED && state.cycle == 0) post_call();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode != "own" && mode != "kept" && mode != "none")) {
    std::fprintf(stderr, "usage: %s own|kept|none CYCLES [QUIET_MS [CALLS]]\n", argv[0]);
    return 2;
  }
  state.kept = mode == "kept";
  state.own = mode == "own" || state.kept;
  state.cycles = std::atoi(argv[2]);
  if (argc > 3) state.quiet_ms = std::atoi(argv[3]);
  if (argc > 4) state.calls = std::atoi(argv[4]);
  orvane::platform::choose_paint_mode();
  gtk_init(&argc, &argv);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new_for_world(kWorldScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                              nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  if (state.own) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "repro", kWorld);
    g_signal_connect(content, "script-message-with-reply-received::repro", G_CALLBACK(on_call_with_reply), nullptr);
  } else {
    webkit_user_content_manager_register_script_message_handler_in_world(content, "repro", kWorld);
    g_signal_connect(content, "script-message-received::repro", G_CALLBACK(on_call), nullptr);
  }
  webkit_user_content_manager_register_script_message_handler_in_world(content, "reproDone", kWorld);
  g_signal_connect(content, "script-message-received::reproDone", G_CALLBACK(on_done), nullptr);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  state.view = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 480);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_html(state.view, "<!doctype html><html><body>quiet page</body></html>", "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 1;
}
