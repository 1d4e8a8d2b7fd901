#include "platform/event_hub.h"

#include <algorithm>

namespace orvane::platform {

std::vector<EventDelivery> EventHub::emit(std::string_view event, const Json& payload) {
  std::vector<EventDelivery> out;
  for (const auto& l : listeners_) {
    if (l.event != event) continue;
    const bool seen = std::any_of(out.begin(), out.end(), [&](const EventDelivery& d) { return d.window == l.window; });
    if (!seen) out.push_back({l.window, std::string(event), payload});
  }
  if (out.empty()) {
    auto it = pending_.find(event);
    if (it == pending_.end()) it = pending_.emplace(std::string(event), std::deque<Json>{}).first;
    if (it->second.size() == kPendingEventsPerName) it->second.pop_front();
    it->second.push_back(payload);
  }
  return out;
}

std::vector<EventDelivery> EventHub::listen(std::string_view window, std::string_view event, uint64_t id) {
  listeners_.push_back({std::string(window), std::string(event), id});
  std::vector<EventDelivery> out;
  auto it = pending_.find(event);
  if (it == pending_.end()) return out;
  for (auto& payload : it->second) out.push_back({std::string(window), std::string(event), std::move(payload)});
  pending_.erase(it);
  return out;
}

void EventHub::unlisten(std::string_view window, std::string_view event, uint64_t id) {
  std::erase_if(listeners_,
                [&](const Listener& l) { return l.window == window && l.event == event && l.id == id; });
}

void EventHub::forget_window(std::string_view window) {
  std::erase_if(listeners_, [&](const Listener& l) { return l.window == window; });
}

bool EventHub::has_listener(std::string_view window, std::string_view event) const {
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [&](const Listener& l) { return l.window == window && l.event == event; });
}

size_t EventHub::pending_count(std::string_view event) const {
  auto it = pending_.find(event);
  return it == pending_.end() ? 0 : it->second.size();
}

}  // namespace orvane::platform
