#include "remote_fs/cancel.h"

#include <mutex>
#include <optional>
#include <unordered_map>

namespace orvane::remote_fs {
namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<uint64_t, CancelToken> tokens;
};

// Created on first use and never destroyed, so a job that ends while the
// process exits never finds it gone.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

}  // namespace

CancelGuard::~CancelGuard() { unregister_cancel_token(*this); }

CancelGuard register_cancel_token(uint64_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto [it, inserted] = r.tokens.try_emplace(id);
  return CancelGuard(it->second, id);
}

void unregister_cancel_token(const CancelGuard& guard) {
  std::optional<CancelToken> dropped;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    auto it = r.tokens.find(guard.id());
    if (it == r.tokens.end()) return;
    dropped = std::move(it->second);
    r.tokens.erase(it);
  }
}

void cancel_registered_token(uint64_t id) {
  std::optional<CancelToken> token;
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    auto it = r.tokens.find(id);
    if (it != r.tokens.end()) token = it->second;
  }
  // Outside the lock: cancelling runs the operations' stop callbacks, which
  // shut their connections down.
  if (token) token->cancel();
}

bool cancel_token_registered(uint64_t id) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.tokens.contains(id);
}

}  // namespace orvane::remote_fs
