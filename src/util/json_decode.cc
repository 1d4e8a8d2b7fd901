/*
 * Turns JSON values into typed C++ values or into an error text naming what was found and what was
 * expected. The scalar and map decoders check the stored kind first and convert only on a match,
 * so a wrong kind comes back as text rather than as an nlohmann exception. The describing function
 * supplies the found half of those texts, and without_found_value later relies on their exact
 * shape to cut the value out again.
 */
#include "util/json_decode.h"

#include <fmt/format.h>

#include <cmath>

#include "util/debug_quote.h"

namespace orvane {
namespace {

std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", d);
  // A whole number prints without a fraction, so 5.0 gives "5" and becomes "5.0", which keeps it
  // distinct from an integer in the error; 1e+20 already has an "e" and stays. NaN and the
  // infinities must return earlier, or they would gain ".0" too.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
    case Json::value_t::string: return "string " + debug_quote(v.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::discarded: return "discarded value";
  }
  return "value";
}

std::string invalid_type_text(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(found), expected);
}

std::string invalid_value_text(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(found), expected);
}

std::string missing_field_text(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field_text(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string invalid_length_text(size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string without_found_value(std::string_view error) {
  for (std::string_view head : {"invalid type: ", "invalid value: "}) {
    if (!error.starts_with(head)) continue;
    // The expectation never holds ", expected ", a found text may: the last one separates them.
    const size_t sep = error.rfind(", expected ");
    if (sep == std::string_view::npos || sep < head.size()) return std::string(error);
    const std::string_view found = error.substr(head.size(), sep - head.size());
    // Every value is shown after a backtick or a double quote, and no kind word contains either,
    // so the first one marks where the value starts. "integer `70000`" is cut to "integer", while
    // "null" or "sequence" has no mark and is kept whole.
    const size_t value_start = found.find_first_of("`\"");
    std::string_view kind = value_start == std::string_view::npos ? found : found.substr(0, value_start);
    while (!kind.empty() && kind.back() == ' ') kind.remove_suffix(1);
    return std::string(head) + std::string(kind) + std::string(error.substr(sep));
  }
  return std::string(error);
}

std::expected<std::string, std::string> JsonDecoder<std::string>::decode(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

std::expected<bool, std::string> JsonDecoder<bool>::decode(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type_text(v, "a boolean"));
  return v.get<bool>();
}

std::expected<double, std::string> JsonDecoder<double>::decode(const Json& v) {
  // Integers pass as well, so 5 decodes to 5.0; beyond 2^53 they may be rounded.
  if (!v.is_number()) return std::unexpected(invalid_type_text(v, "f64"));
  return v.get<double>();
}

std::expected<std::map<std::string, std::string>, std::string>
JsonDecoder<std::map<std::string, std::string>>::decode(const Json& v) {
  if (!v.is_object()) return std::unexpected(invalid_type_text(v, "a map"));
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(invalid_type_text(it.value(), "a string"));
    // With a repeated key the last text wins, but each occurrence must be a string, so an earlier
    // non-string one still fails the whole map.
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

namespace detail {

std::expected<uint64_t, std::string> decode_unsigned(const Json& v, uint64_t max, std::string_view name) {
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    // For u16 the limit is 65535: 70000 is an invalid value, whereas "22" or 5.0 falls through to
    // invalid type.
    if (n > max) return std::unexpected(invalid_value_text(v, name));
    return n;
  }
  if (v.is_number_integer()) {
    // nlohmann keeps non-negative integers as unsigned, so this one is negative.
    return std::unexpected(invalid_value_text(v, name));
  }
  return std::unexpected(invalid_type_text(v, name));
}

std::expected<int64_t, std::string> decode_signed(const Json& v, int64_t min, int64_t max, std::string_view name) {
  // This test must come first, since is_number_integer is also true for unsigned numbers:
  // 9223372036854775808 read as int64_t would wrap to a negative. The cast of max below needs max
  // to be non-negative.
  if (v.is_number_unsigned()) {
    const uint64_t n = v.get<uint64_t>();
    if (n > static_cast<uint64_t>(max)) return std::unexpected(invalid_value_text(v, name));
    return static_cast<int64_t>(n);
  }
  if (v.is_number_integer()) {
    const int64_t n = v.get<int64_t>();
    if (n < min || n > max) return std::unexpected(invalid_value_text(v, name));
    return n;
  }
  return std::unexpected(invalid_type_text(v, name));
}

}  // namespace detail
}  // namespace orvane
