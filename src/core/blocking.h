#pragma once
// Runs long blocking work (SSH sessions, deployment, downloads) on a thread of
// its own and waits for it, turning an escaped exception into the command's
// failure text: `failure_prefix` followed by the cause.
#include <exception>
#include <expected>
#include <future>
#include <string>
#include <thread>
#include <type_traits>

#include "core/desktop_error.h"

namespace orvane {

template <class Fn>
auto run_blocking(std::string failure_prefix, Fn&& fn) -> decltype(fn()) {
  using Result = decltype(fn());
  using Error = typename Result::error_type;
  std::packaged_task<Result()> task(std::forward<Fn>(fn));
  auto make_error = [](std::string text) {
    if constexpr (std::is_same_v<Error, DesktopError>) {
      return DesktopError::message(std::move(text));
    } else {
      return Error(std::move(text));
    }
  };
  auto future = task.get_future();
  std::thread(std::move(task)).detach();
  try {
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(make_error(failure_prefix + e.what()));
  } catch (...) {
    return std::unexpected(make_error(failure_prefix + "unknown failure"));
  }
}

}  // namespace orvane
