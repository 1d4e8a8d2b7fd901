#pragma once
// The scripts every window's top frame gets at document start.
//
// The page API lives in the page's own script world; the script that talks to
// the native side lives in an isolated world of its own, injected into the
// top frame only. Sub-frames therefore cannot reach the native side at all,
// and the page reaches it only through the API. The two worlds share the DOM,
// so they talk through DOM events on `window` that carry JSON text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

// Name of the isolated script world and of its message handler.
inline constexpr char kBridgeWorld[] = "orvane-bridge";
inline constexpr char kBridgeHandler[] = "orvane";

// window.__ORVANE__ (see "Page API" in the README).
extern const char kPageApiScript[];
// The opener's link click handler; runs after kPageApiScript.
extern const char kOpenerClickScript[];
// Runs in kBridgeWorld: forwards the page's calls to the native handler as
// JSON text {page, mark, key, call}: the sending document's address and
// mark, the bridge's key for the call, and the page's call {id, cmd, args}.
extern const char kBridgeWorldScript[];

// The script that answers call `key` of the document marked `mark`, to be
// run in kBridgeWorld of the window's page. `outcome` is JSON text
// {"ok": true, "value": ...} or {"ok": false, "error": ...}. A document with
// another mark, or a key already answered, ignores it. So the program
// builds no JavaScript value of its own for an answer, and holds none of
// WebKit's while a call waits.
std::string bridge_answer_script(std::string_view mark, uint64_t key, std::string_view outcome);

// Where a script asked for in a window runs: in the page the window shows,
// or, while a navigation is on its way, in the page that navigation brings,
// once it has committed. A script held for a navigation that fails before it
// commits is dropped: the page it was meant for never comes, and whatever
// commits next (the webview's error page, a later navigation) is another
// page that must not run it. One per window; UI thread only. It knows
// nothing of WebKit: the host feeds it the webview's load events.
class PageScriptQueue {
 public:
  // The script, when it may run now in the page shown. Otherwise it is held
  // for the coming page and nullopt is returned.
  std::optional<std::string> submit(std::string script);
  // A navigation started: scripts asked for from now on wait for its page.
  void navigation_started();
  // The navigation's page replaced the old one: the held scripts, in the
  // order they were asked for, to run in it now.
  std::vector<std::string> navigation_committed();
  // The navigation failed. Before its page committed, the held scripts are
  // dropped and the page still shown counts as the current one again; after
  // it committed, nothing is held and nothing changes.
  void navigation_failed();
  size_t held() const { return held_.size(); }

 private:
  // A new window starts with its first page on its way.
  bool loading_ = true;
  std::vector<std::string> held_;
};

}  // namespace orvane::platform
