#pragma once
// The native end of the command bridge.
//
// Every window's content manager gets the page scripts and one script
// message handler (in the isolated bridge world, top frame only). A call
// arrives as JSON text {id, cmd, args} together with the address of the
// document that sent it (read in the bridge world, out of the page's reach);
// it is checked against the permission table with the window's label and
// that address before any command code runs, then goes to a framework plugin ("plugin:...") or to the
// program's invoke handler. The answer is always given on the UI thread, as
// a script run in the bridge world of the window's page (see
// bridge_answer_script): the program makes no JavaScript value of its own.
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>

#include "core/command.h"
#include "lib/run.h"

namespace orvane::platform {

class GtkHost;

// A framework plugin command. Runs on the UI thread; `call.name` is the
// command's own name ("open" of "plugin:dialog|open") and `call.respond`
// may be called later, from any thread, exactly once.
using PluginHandler = std::function<void(Call call)>;

class Bridge {
 public:
  explicit Bridge(GtkHost& host) : host_(host) {}

  void set_invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); }
  // Puts the opener's link click handler into every page from now on.
  void set_open_links_on_click(bool on) { open_links_on_click_ = on; }
  // Registers the handler of command key `key` ("plugin:<module>|<command>").
  void add_plugin_command(std::string key, PluginHandler handler);

  // Adds the page scripts and the message handler to a new window's content
  // manager. UI thread.
  void attach(WebKitUserContentManager* content, const std::string& label);

 private:
  static void on_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data);
  void handle(const std::string& label, const std::string& text);

  GtkHost& host_;
  InvokeHandler invoke_;
  bool open_links_on_click_ = false;
  std::map<std::string, PluginHandler, std::less<>> plugins_;
};

}  // namespace orvane::platform
