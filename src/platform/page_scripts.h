#pragma once
// The scripts every window's top frame gets at document start.
//
// The page API lives in the page's own script world; the script that talks to
// the native side lives in an isolated world of its own, injected into the
// top frame only. Sub-frames therefore cannot reach the native side at all,
// and the page reaches it only through the API. The two worlds share the DOM,
// so they talk through DOM events on `window` that carry JSON text.
namespace orvane::platform {

// Name of the isolated script world and of its message handler.
inline constexpr char kBridgeWorld[] = "orvane-bridge";
inline constexpr char kBridgeHandler[] = "orvane";

// window.__ORVANE__ (see "Page API" in the README).
extern const char kPageApiScript[];
// The opener's link click handler; runs after kPageApiScript.
extern const char kOpenerClickScript[];
// Runs in kBridgeWorld: forwards the page's calls to the native handler.
extern const char kBridgeWorldScript[];

}  // namespace orvane::platform
