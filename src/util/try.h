#pragma once
// Early return for std::expected values.
//
//   ORV_TRY(cfg, read_config(text));   // declares `cfg`, or returns the error
//   ORV_CHECK(write_file(path, text)); // for expected<void, E>
//
// The enclosing function must return a std::expected whose error type can be
// built from the failed expression's error.
#include <expected>
#include <utility>

#define ORV_CONCAT_INNER(a, b) a##b
#define ORV_CONCAT(a, b) ORV_CONCAT_INNER(a, b)

#define ORV_TRY_IMPL(tmp, var, expr)                           \
  auto tmp = (expr);                                           \
  if (!tmp) return std::unexpected(std::move(tmp).error());    \
  auto var = std::move(*tmp)

#define ORV_TRY(var, expr) ORV_TRY_IMPL(ORV_CONCAT(orv_try_, __LINE__), var, expr)

#define ORV_CHECK_IMPL(tmp, expr)                              \
  do {                                                         \
    auto tmp = (expr);                                         \
    if (!tmp) return std::unexpected(std::move(tmp).error());  \
  } while (false)

#define ORV_CHECK(expr) ORV_CHECK_IMPL(ORV_CONCAT(orv_check_, __LINE__), expr)
