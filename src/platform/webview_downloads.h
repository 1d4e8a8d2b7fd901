#pragma once
// Browser downloads that pages in remote windows start (a link with
// "download", a blob the page saves): WebKit asks for a destination, which
// the launch subsystem's rules choose in the user's download folder, and
// reports the end, which is logged. Downloads of the main window keep
// WebKit's own behaviour. UI thread only.
#include <webkit2/webkit2.h>

namespace orvane::platform {

class GtkHost;

// Connects the handlers to `context`'s download-started signal. `host` must
// outlive the context.
void attach_webview_downloads(WebKitWebContext* context, GtkHost& host);

}  // namespace orvane::platform
