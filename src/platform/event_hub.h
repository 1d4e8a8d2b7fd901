#pragma once
// Who listens to which app-wide event, and the events that nobody listened to
// yet.
//
// A page subscribes some time after it starts loading, so an event emitted
// early (the deep link a cold start emits after 800 ms, a progress line sent
// while the page reloads) would otherwise be lost. An event emitted while no
// page listens for its name waits here, in order, and goes to the first page
// that subscribes to that name. At most kPendingEventsPerName events wait per
// name; beyond that the oldest is dropped.
//
// Not thread-safe: the GTK host uses it on the UI thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace orvane::platform {

inline constexpr size_t kPendingEventsPerName = 512;

// One event for one window; the page hands it to each of its handlers for
// that name.
struct EventDelivery {
  std::string window;
  std::string event;
  Json payload;
};

class EventHub {
 public:
  // The windows that listen for `event` (one delivery each, in listening
  // order); none when the event was queued instead.
  std::vector<EventDelivery> emit(std::string_view event, const Json& payload);

  // Registers handler `id` of the page in `window`. Returns the queued events
  // of that name, oldest first, now due to `window`.
  std::vector<EventDelivery> listen(std::string_view window, std::string_view event, uint64_t id);

  // Removes one handler. Unknown handlers are ignored.
  void unlisten(std::string_view window, std::string_view event, uint64_t id);

  // The window's page is gone (reload, navigation, window closed): its
  // handlers go with it.
  void forget_window(std::string_view window);

  bool has_listener(std::string_view window, std::string_view event) const;
  size_t pending_count(std::string_view event) const;

 private:
  struct Listener {
    std::string window;
    std::string event;
    uint64_t id;
  };
  std::vector<Listener> listeners_;
  std::map<std::string, std::deque<Json>, std::less<>> pending_;
};

}  // namespace orvane::platform
