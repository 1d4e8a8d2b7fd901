#pragma once
// The page's alert, confirm and prompt dialogs as the desktop's own message
// dialogs: over the page's window, titled with that window's title, with
// GTK's buttons in the user's language and the page's text as it stands.
// WebKit's built-in dialog would be titled "JavaScript - <page address>".
#include <webkit2/webkit2.h>

namespace orvane::platform {

// UI thread; once per webview, when it is created. A webview driven by
// WebDriver keeps WebKit's own dialogs: WebDriver's alert commands reach
// only those.
void attach_script_dialogs(WebKitWebView* view);

// Whether attach_script_dialogs has been called for `view`: what the tests
// ask of every kind of window, since the windows WebDriver drives never show
// these dialogs.
bool has_script_dialogs(WebKitWebView* view);

}  // namespace orvane::platform
