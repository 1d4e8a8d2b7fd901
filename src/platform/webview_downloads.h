#pragma once
// Browser downloads that pages in remote windows start (a link with
// "download", a blob the page saves): WebKit asks for a destination, which
// the launch subsystem's rules choose in the user's download folder, and
// reports the end, which is logged. Downloads of the main window keep
// WebKit's own behaviour. UI thread only.
#include <webkit2/webkit2.h>

#include <chrono>

namespace orvane::platform {

class GtkHost;

// Connects the handlers to `context`'s download-started signal. `host` must
// outlive the context.
void attach_webview_downloads(WebKitWebContext* context, GtkHost& host);

// Cancels the downloads still running once the event loop has ended, and
// runs the loop until WebKit has reported the end of each (its network
// process has then stopped writing their files, which the end's handler
// removes), for at most `bound`. Without it, a download's file could still
// be written after the program removed it.
void end_running_webview_downloads(std::chrono::milliseconds bound);

}  // namespace orvane::platform
