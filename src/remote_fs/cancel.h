#pragma once
// Cancellation of remote file jobs: the token a job watches, the process-wide
// registry that maps a caller's cancelTokenId to a token, and the guard that
// keeps a registration for exactly one command invocation.
//
// A token is a shared flag with waiters (std::stop_source underneath): all
// copies share one state, cancelling is permanent and runs every stop
// callback registered on it, which is how a running operation drops its
// connection at once. The registry lock is held for one map operation at a
// time only; tokens are cancelled after it is released, so no callback ever
// runs under it.
#include <cstdint>
#include <stop_token>

namespace orvane::remote_fs {

class CancelToken {
 public:
  CancelToken() = default;
  // Sets the token once and for all and wakes its waiters. Any thread.
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }
  // For std::stop_callback and calls that take a stop token.
  std::stop_token stop_token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
};

// One registration, owned by the invocation that made it; destroying it
// removes the id's entry from the registry (whoever created the entry).
class CancelGuard {
 public:
  CancelGuard(CancelToken token, uint64_t id) : token_(std::move(token)), id_(id) {}
  ~CancelGuard();
  CancelGuard(const CancelGuard&) = delete;
  CancelGuard& operator=(const CancelGuard&) = delete;

  const CancelToken& token() const { return token_; }
  uint64_t id() const { return id_; }

 private:
  CancelToken token_;
  uint64_t id_;
};

// The id's token (the registered one, cancelled or not, else a new one that
// is registered). Any thread.
CancelGuard register_cancel_token(uint64_t id);

// Removes the guard's entry if there is one (CancelGuard's destructor).
void unregister_cancel_token(const CancelGuard& guard);

// Cancels the id's token when one is registered; otherwise nothing happens
// and nothing is remembered. The body of remote_fs_cancel. Any thread.
void cancel_registered_token(uint64_t id);

// True while an invocation holds a registration for the id: from then on a
// cancel with that id reaches it. Any thread.
bool cancel_token_registered(uint64_t id);

}  // namespace orvane::remote_fs
