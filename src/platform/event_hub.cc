/*
 * Decides which windows receive an event and keeps events that no window listens for until a
 * listener appears. The hub only returns deliveries; sending them is left to the caller. Receipts
 * travel with paced events and can be held per window until the page has handled them, and
 * releasing the last copy informs the producer.
 */
#include "platform/event_hub.h"

#include <algorithm>

namespace orvane::platform {

std::vector<EventDelivery> EventHub::emit(std::string_view event, const Json& payload,
                                          std::shared_ptr<const PacedReceipt> receipt) {
  std::vector<EventDelivery> out;
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    // A window with several listeners for the event gets one delivery, not one per listener.
    const bool seen = std::any_of(out.begin(), out.end(), [&](const EventDelivery& d) { return d.window == l.window; });
    if (!seen) out.push_back({l.window, std::string(event), payload, receipt});
  }
  if (out.empty()) {
    auto it = pending_.find(event);
    if (it == pending_.end()) it = pending_.emplace(std::string(event), KeptQueue{}).first;
    KeptQueue& kept = it->second;
    if (!receipt) {
      // Only events without a receipt count towards the limit. At the limit the oldest of them is
      // dropped and the new one takes its place, so the count stays as it is; events with a
      // receipt are not dropped here.
      if (kept.unpaced == kPendingEventsPerName) {
        kept.events.erase(std::find_if(kept.events.begin(), kept.events.end(), [](const Kept& k) { return !k.receipt; }));
      } else {
        ++kept.unpaced;
      }
    }
    kept.events.push_back({payload, std::move(receipt)});
  }
  return out;
}

std::vector<EventDelivery> EventHub::listen(std::string_view window, std::string_view event, uint64_t id) {
  listeners_.push_back({std::string(window), std::string(event), id});
  std::vector<EventDelivery> out;
  auto it = pending_.find(event);
  if (it == pending_.end()) return out;
  // The first window to listen takes the whole backlog, in the order it was emitted; later
  // listeners get none of it.
  for (auto& kept : it->second.events) {
    out.push_back({std::string(window), std::string(event), std::move(kept.payload), std::move(kept.receipt)});
  }
  // Erasing the entry also discards its unpaced count, so a later backlog starts from zero.
  pending_.erase(it);
  return out;
}

void EventHub::unlisten(std::string_view window, std::string_view event, uint64_t id) {
  std::erase_if(listeners_,
                [&](const Listener& l) { return l.window == window && l.event == event && l.id == id; });
}

uint64_t EventHub::hold(std::string_view window, std::shared_ptr<const PacedReceipt> receipt) {
  // Ids rise by one with each call, so a late or repeated handled() finds nothing instead of
  // another window's receipt.
  const uint64_t id = next_held_++;
  held_.emplace(id, Held{std::string(window), std::move(receipt)});
  return id;
}

void EventHub::handled(uint64_t id) {
  auto it = held_.find(id);
  if (it == held_.end()) return;
  // Taken out first: letting go of the last receipt tells its producer,
  // which must find the hub consistent.
  Held gone = std::move(it->second);
  held_.erase(it);
}

void EventHub::forget_window(std::string_view window) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
  // The receipts are collected here and released on return, once the loop is over, so a producer
  // told by that release cannot disturb the iteration over held_.
  std::vector<std::shared_ptr<const PacedReceipt>> gone;
  for (auto it = held_.begin(); it != held_.end();) {
    if (it->second.window == window) {
      gone.push_back(std::move(it->second.receipt));
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t EventHub::held_count(std::string_view window) const {
  return static_cast<size_t>(
      std::count_if(held_.begin(), held_.end(), [&](const auto& entry) { return entry.second.window == window; }));
}

bool EventHub::has_listener(std::string_view window, std::string_view event) const {
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [&](const Listener& l) { return l.window == window && l.event == event; });
}

size_t EventHub::pending_count(std::string_view event) const {
  auto it = pending_.find(event);
  return it == pending_.end() ? 0 : it->second.events.size();
}

}  // namespace orvane::platform
