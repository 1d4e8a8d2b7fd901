#pragma once
// Files dragged from the desktop onto a window reach its page as the event
// "orvane://drag-drop" (window-scoped, never queued) with the payloads
//   {"type":"enter","paths":[...],"position":{"x":..,"y":..}}
//   {"type":"over","position":{...}}
//   {"type":"drop","paths":[...],"position":{...}}
//   {"type":"leave"}
// Positions are in the window's physical pixels. Drags of local files from
// other programs are taken from the webview (the page sees no HTML drop);
// drags that start inside the program stay the webview's.
namespace orvane::platform {

inline constexpr char kDragDropEvent[] = "orvane://drag-drop";

class GtkHost;
struct WebWindow;

// UI thread; once per window, when it is created.
void attach_drag_drop(GtkHost& host, WebWindow& window);

}  // namespace orvane::platform
