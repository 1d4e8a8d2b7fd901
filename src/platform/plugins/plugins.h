#pragma once
#include <functional>

#include "core/task_pool.h"
#include "core/task_pool.h"
#include "manifest/app_config.h"

// The framework plugins the program adds, each registering its
// "plugin:<name>|<command>" handlers with the bridge. Handlers run on the UI
// thread.
namespace orvane::platform {

class Bridge;
class GtkHost;

// listen / unlisten: a page's subscription to app-wide events.
void add_event_plugin(Bridge& bridge, GtkHost& host);
// message / open / save: GTK dialogs over the calling window.
void add_dialog_plugin(Bridge& bridge, GtkHost& host);
// open_url: the desktop's handler for web, mail and phone addresses.
void add_opener_plugin(Bridge& bridge, GtkHost& host);
// exit / restart of the process.
void add_process_plugin(Bridge& bridge, GtkHost& host);
// check / download / install / download_and_install of the self-updater,
// and the close of an update handle ("plugin:resources|close"). `context`
// gives the application context once the application runs; the blocking
// calls run on `tasks`, which must outlive the bridge's calls.
void add_updater_plugin(Bridge& bridge, GtkHost& host, TaskPool& tasks, std::function<const AppContext&()> context);

}  // namespace orvane::platform
