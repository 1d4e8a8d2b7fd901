#pragma once
// A mutex-protected value that becomes "poisoned" when a holder leaves its
// critical section by an exception: the value may then be half-updated, so
// every later lock() fails with the lock's text instead of handing it out.
#include <exception>
#include <expected>
#include <mutex>
#include <string>

#include "core/desktop_error.h"

namespace orvane {

template <class T>
class PoisonLock {
 public:
  explicit PoisonLock(std::string poisoned_text) : poisoned_text_(std::move(poisoned_text)) {}

  class Guard {
   public:
    Guard(PoisonLock& owner) : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept = default;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    PoisonLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  std::expected<Guard, DesktopError> lock() {
    Guard guard(*this);
    if (poisoned_) return std::unexpected(DesktopError::message(poisoned_text_));
    return guard;
  }

 private:
  std::string poisoned_text_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_{};
};

}  // namespace orvane
