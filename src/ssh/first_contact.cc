#include "ssh/first_contact.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "ssh/known_hosts.h"

namespace orvane::ssh {
namespace {

// The hosts whose first contact is under way, by known_host_name.
struct Registry {
  std::mutex mu;
  std::condition_variable_any released;
  std::set<std::string, std::less<>> held;
};

// Never torn down: a connection on a thread that outlives main's return
// may still release its turn.
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

}  // namespace

FirstContactTurn::FirstContactTurn(FirstContactTurn&& other) noexcept
    : host_name_(std::exchange(other.host_name_, {})) {}

FirstContactTurn& FirstContactTurn::operator=(FirstContactTurn&& other) noexcept {
  if (this != &other) {
    release();
    host_name_ = std::exchange(other.host_name_, {});
  }
  return *this;
}

void FirstContactTurn::release() {
  if (host_name_.empty()) return;
  Registry& r = registry();
  {
    std::lock_guard lock(r.mu);
    r.held.erase(host_name_);
  }
  host_name_.clear();
  r.released.notify_all();
}

std::optional<FirstContactTurn> await_first_contact(std::string_view host, uint16_t port,
                                                    std::chrono::milliseconds bound, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto deadline = now + std::min<Clock::duration>(bound, Clock::time_point::max() - now);
  std::string name = known_host_name(host, port);
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  for (;;) {
    if (stop.stop_requested()) return std::nullopt;
    // Read afresh each time: the connection waited for has just recorded
    // the host, or failed and left it unlisted.
    if (!known_host_key_types(host, port).empty()) return FirstContactTurn();
    if (!r.held.contains(name)) {
      r.held.insert(name);
      return FirstContactTurn(std::move(name));
    }
    if (!r.released.wait_until(lock, stop, deadline, [&] { return !r.held.contains(name); })) {
      if (stop.stop_requested()) return std::nullopt;
      return FirstContactTurn();  // waited long enough: on alone
    }
  }
}

}  // namespace orvane::ssh
