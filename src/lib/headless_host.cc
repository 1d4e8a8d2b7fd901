/*
 * Keeps windows, focus, events and opened addresses in memory under one mutex, so that several
 * threads can use the host together. Navigating, showing, focusing or closing an unknown label
 * gives an error and changes nothing. Channel messages and paced events both pass through emit,
 * the one place where events reach on_event and the record. The methods that read the records back
 * return copies taken under the lock.
 */
#include "lib/headless_host.h"

namespace orvane {
namespace {
DesktopError no_window(std::string_view label) {
  return DesktopError::framework("window not found: " + std::string(label));
}
}  // namespace

void HeadlessHost::emit(std::string_view event, const Json& payload) {
  std::lock_guard lock(mutex_);
  Event e{std::string(event), payload};
  // The mutex is held here and is not recursive, so on_event must not call a host method that
  // locks it, emit included. The sink sees the event before it is moved into the record.
  if (on_event) on_event(e);
  if (record_events) events_.push_back(std::move(e));
}

void HeadlessHost::emit_paced(std::string_view event, const Json& payload, std::function<void()> taken) {
  emit(event, payload);
  // emit has released the lock by now, so on_paced_event may call the host again, and so may taken
  // when it runs here at once.
  if (on_paced_event) {
    on_paced_event(Event{std::string(event), payload}, std::move(taken));
  } else {
    taken();
  }
}

void HeadlessHost::send_channel(std::string_view window, uint64_t channel_id, const Json& payload) {
  // Wraps the message as an ordinary event: payload 5 for channel 7 of window "main" is emitted as
  // "channel" with window "main", id 7 and message 5. The window need not exist.
  Json message = Json::object();
  message["window"] = window;
  message["id"] = channel_id;
  message["message"] = payload;
  emit("channel", message);
}

bool HeadlessHost::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.count(label) > 0;
}

std::expected<void, DesktopError> HeadlessHost::open_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  if (windows_.count(options.label) > 0) {
    return std::unexpected(DesktopError::framework("a window with this label already exists: " + options.label));
  }
  // A new window starts visible but does not take the focus.
  windows_[options.label] = WindowRecord{options};
  return {};
}

std::expected<void, DesktopError> HeadlessHost::navigate_window(std::string_view label, std::string_view url) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.options.url = url;
  return {};
}

std::expected<void, DesktopError> HeadlessHost::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  it->second.visible = true;
  it->second.minimised = false;
  focused_ = label;
  return {};
}

std::expected<void, DesktopError> HeadlessHost::unhide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  // Unlike show_window, this leaves the minimised flag and the focus alone.
  it->second.visible = true;
  return {};
}

std::expected<void, DesktopError> HeadlessHost::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  // A hidden or minimised window cannot take the focus; the call still succeeds and the focus
  // stays where it was.
  if (it->second.visible && !it->second.minimised) focused_ = label;
  return {};
}

std::expected<void, DesktopError> HeadlessHost::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::unexpected(no_window(label));
  windows_.erase(it);
  if (focused_ == label) focused_.clear();
  return {};
}

std::expected<void, DesktopError> HeadlessHost::eval_script(std::string_view label, std::string_view) {
  // has_window takes the mutex itself, so holding it here as well would deadlock. The script is
  // not run.
  if (!has_window(label)) return std::unexpected(no_window(label));
  return {};
}

std::optional<std::string> HeadlessHost::window_url(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second.options.url;
}

std::expected<void, DesktopError> HeadlessHost::open_external(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_urls_.emplace_back(url);
  return {};
}

void HeadlessHost::exit(int code) {
  if (on_exit) on_exit(code);
}

std::vector<HeadlessHost::Event> HeadlessHost::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> HeadlessHost::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::optional<HeadlessHost::WindowRecord> HeadlessHost::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::string HeadlessHost::focused_window() const {
  std::lock_guard lock(mutex_);
  return focused_;
}

void HeadlessHost::set_window_state(std::string_view label, bool visible, bool minimised) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  it->second.visible = visible;
  it->second.minimised = minimised;
  // Hiding or minimising drops the focus, and making the window visible again here does not give
  // it back.
  if (!visible || minimised) {
    if (focused_ == label) focused_.clear();
  }
}

}  // namespace orvane
