#pragma once
// Runs long blocking work (SSH sessions, deployment, downloads) on the
// blocking pool and waits for it, turning an escaped exception into the
// command's failure text: `failure_prefix` followed by the cause. A pool that
// refuses the job fails the same way.
#include <exception>
#include <expected>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <type_traits>

#include "core/desktop_error.h"
#include "core/task_pool.h"
#include "core/thread_registry.h"

namespace orvane {

template <class Fn>
auto run_blocking(TaskPool& pool, std::string failure_prefix, Fn&& fn) -> decltype(fn()) {
  using Result = decltype(fn());
  using Error = typename Result::error_type;
  auto make_error = [](std::string text) {
    if constexpr (std::is_same_v<Error, DesktopError>) {
      return DesktopError::message(std::move(text));
    } else {
      return Error(std::move(text));
    }
  };
  auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Fn>(fn));
  auto future = task->get_future();
  if (auto posted = pool.post([task] { (*task)(); }); !posted) {
    return std::unexpected(make_error(failure_prefix + posted.error()));
  }
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The pool shut down before the job ran.
    return std::unexpected(make_error(failure_prefix + "the program is shutting down"));
  } catch (const std::exception& e) {
    return std::unexpected(make_error(failure_prefix + e.what()));
  } catch (...) {
    return std::unexpected(make_error(failure_prefix + "unknown failure"));
  }
}

// As run_blocking, for work that must end promptly at shutdown: `fn` gets a
// stop token and runs on a thread of `threads` named `name`, which requests
// the token when it shuts down; the caller waits for the result.
template <class Fn>
auto run_stoppable(ThreadRegistry& threads, std::string name, std::string failure_prefix, Fn&& fn)
    -> decltype(fn(std::stop_token{})) {
  using Result = decltype(fn(std::stop_token{}));
  using Error = typename Result::error_type;
  auto make_error = [](std::string text) {
    if constexpr (std::is_same_v<Error, DesktopError>) {
      return DesktopError::message(std::move(text));
    } else {
      return Error(std::move(text));
    }
  };
  std::promise<Result> promise;
  auto future = promise.get_future();
  auto started = threads.spawn(std::move(name), [promise = std::move(promise),
                                                 fn = std::forward<Fn>(fn)](std::stop_token stop) mutable {
    try {
      promise.set_value(fn(stop));
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  });
  if (!started) return std::unexpected(make_error(failure_prefix + started.error()));
  try {
    return future.get();
  } catch (const std::future_error&) {
    // The registry gave up on the thread before it ran.
    return std::unexpected(make_error(failure_prefix + "the program is shutting down"));
  } catch (const std::exception& e) {
    return std::unexpected(make_error(failure_prefix + e.what()));
  } catch (...) {
    return std::unexpected(make_error(failure_prefix + "unknown failure"));
  }
}

}  // namespace orvane
