#pragma once
// Who listens to which app-wide event, and the events that nobody listened to
// yet.
//
// A page subscribes some time after it starts loading, so an event emitted
// early (the deep link a cold start emits after 800 ms, a progress line sent
// while the page reloads) would otherwise be lost. An event emitted while no
// page listens for its name waits here, in order, and goes to the first page
// that subscribes to that name. At most kPendingEventsPerName events wait per
// name; beyond that the oldest is dropped. Paced events (Host::emit_paced)
// wait too, but are neither dropped nor counted: their producer bounds how
// many it has out, and holds back until the page has handled them.
//
// Not thread-safe: the GTK host uses it on the UI thread only.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace orvane::platform {

inline constexpr size_t kPendingEventsPerName = 512;

// What a paced event's producer waits for: held by whatever still owes it
// the event's handling (the event kept for a listener, its delivery to each
// page), and tells the producer the event is taken when the last holder lets
// it go, whether the page handled it or went away.
class PacedReceipt {
 public:
  explicit PacedReceipt(std::function<void()> taken) : taken_(std::move(taken)) {}
  ~PacedReceipt() {
    if (taken_) taken_();
  }
  PacedReceipt(const PacedReceipt&) = delete;
  PacedReceipt& operator=(const PacedReceipt&) = delete;

 private:
  std::function<void()> taken_;
};

// One event for one window; the page hands it to each of its handlers for
// that name.
struct EventDelivery {
  std::string window;
  std::string event;
  Json payload;
  // A paced event's: to be held until the window's page has handled it.
  std::shared_ptr<const PacedReceipt> receipt;
};

class EventHub {
 public:
  // The windows that listen for `event` (one delivery each, in listening
  // order); none when the event was queued instead. A paced event carries
  // its `receipt` into each delivery, or into the queue.
  std::vector<EventDelivery> emit(std::string_view event, const Json& payload,
                                  std::shared_ptr<const PacedReceipt> receipt = nullptr);

  // Registers handler `id` of the page in `window`. Returns the queued events
  // of that name, oldest first, now due to `window`.
  std::vector<EventDelivery> listen(std::string_view window, std::string_view event, uint64_t id);

  // Removes one handler. Unknown handlers are ignored.
  void unlisten(std::string_view window, std::string_view event, uint64_t id);

  // A paced delivery handed to `window`'s page: its receipt is held here
  // until handled() with the returned id, or until the page goes.
  uint64_t hold(std::string_view window, std::shared_ptr<const PacedReceipt> receipt);
  // The page has handled (or failed to handle) held delivery `id`. Ids the
  // hub let go of already are ignored.
  void handled(uint64_t id);

  // The window's page is gone (reload, navigation, window closed): its
  // handlers go with it, and so do the receipts held for it, so a paced
  // event's producer waits for no page that is gone.
  void forget_window(std::string_view window);

  bool has_listener(std::string_view window, std::string_view event) const;
  size_t pending_count(std::string_view event) const;
  // Paced deliveries held for `window`'s page.
  size_t held_count(std::string_view window) const;

 private:
  struct Listener {
    std::string window;
    std::string event;
    uint64_t id;
  };
  struct Kept {
    Json payload;
    std::shared_ptr<const PacedReceipt> receipt;
  };
  struct KeptQueue {
    std::deque<Kept> events;
    size_t unpaced = 0;  // events without a receipt, which the cap counts
  };
  struct Held {
    std::string window;
    std::shared_ptr<const PacedReceipt> receipt;
  };
  std::vector<Listener> listeners_;
  std::map<uint64_t, Held> held_;
  uint64_t next_held_ = 1;
  std::map<std::string, KeptQueue, std::less<>> pending_;
};

}  // namespace orvane::platform
