#pragma once
// Typed reading of JSON values with the error texts the command bridge shows:
//   "invalid type: string \"22\", expected u16"
//   "invalid value: integer `70000`, expected u16"
//   "missing field `host`", "invalid length 9, expected struct X with 10 elements"
//
// decode<T>(value) works for texts, booleans, the integer widths commands use,
// f64, any JSON value, optionals (null = absent), lists, text-to-text maps and
// records. A record type R provides
//   static std::expected<R, std::string> from_json_value(const Json&);
// usually built with RecordSchema below.
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/json_repeated_keys.h"

namespace orvane {

// The value found, as error texts describe it ("null", "boolean `true`",
// "integer `5`", "floating point `8.5`", "string \"x\"", "sequence", "map").
std::string describe_json_value(const Json& v);
std::string invalid_type_text(const Json& found, std::string_view expected);
std::string invalid_value_text(const Json& found, std::string_view expected);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string invalid_length_text(size_t length, std::string_view expected);

// A decoding error text without the value that was found: "invalid type:
// string \"hunter2\", expected u16" becomes "invalid type: string, expected
// u16". For records whose values may be secrets (a password in `cfg`), so an
// argument error never shows them. Other texts come back unchanged.
std::string without_found_value(std::string_view error);

template <class T>
struct JsonDecoder {
  static std::expected<T, std::string> decode(const Json& v) { return T::from_json_value(v); }
};

template <class T>
std::expected<T, std::string> decode_json(const Json& v) {
  return JsonDecoder<T>::decode(v);
}

template <>
struct JsonDecoder<std::string> {
  static std::expected<std::string, std::string> decode(const Json& v);
};
template <>
struct JsonDecoder<bool> {
  static std::expected<bool, std::string> decode(const Json& v);
};
template <>
struct JsonDecoder<double> {
  static std::expected<double, std::string> decode(const Json& v);
};
// A JSON value as a parsed value holds it: a key that the text gave twice in
// an object once, with its last value (see json_repeated_keys.h).
template <>
struct JsonDecoder<Json> {
  static std::expected<Json, std::string> decode(const Json& v) { return collapse_repeated_keys(v); }
};

// A JSON value exactly as the argument text gave it, a key repeated in an
// object kept as often as it was written. For a value whose records are read
// only later: they must still see, and refuse, a field given twice.
struct JsonAsWritten {
  Json value;
  static std::expected<JsonAsWritten, std::string> from_json_value(const Json& v) { return JsonAsWritten{v}; }
};

namespace detail {
std::expected<uint64_t, std::string> decode_unsigned(const Json& v, uint64_t max, std::string_view name);
std::expected<int64_t, std::string> decode_signed(const Json& v, int64_t min, int64_t max, std::string_view name);
}  // namespace detail

#define ORV_UNSIGNED_DECODER(T, NAME)                                                   \
  template <>                                                                           \
  struct JsonDecoder<T> {                                                               \
    static std::expected<T, std::string> decode(const Json& v) {                        \
      auto r = detail::decode_unsigned(v, std::numeric_limits<T>::max(), NAME);         \
      if (!r) return std::unexpected(r.error());                                        \
      return static_cast<T>(*r);                                                        \
    }                                                                                   \
  };
ORV_UNSIGNED_DECODER(uint8_t, "u8")
ORV_UNSIGNED_DECODER(uint16_t, "u16")
ORV_UNSIGNED_DECODER(uint32_t, "u32")
ORV_UNSIGNED_DECODER(uint64_t, "u64")
#undef ORV_UNSIGNED_DECODER

template <>
struct JsonDecoder<int64_t> {
  static std::expected<int64_t, std::string> decode(const Json& v) {
    return detail::decode_signed(v, std::numeric_limits<int64_t>::min(),
                                 std::numeric_limits<int64_t>::max(), "i64");
  }
};

template <class T>
struct JsonDecoder<std::optional<T>> {
  static std::expected<std::optional<T>, std::string> decode(const Json& v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = decode_json<T>(v);
    if (!r) return std::unexpected(r.error());
    return std::optional<T>(std::move(*r));
  }
};

template <class T>
struct JsonDecoder<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> decode(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type_text(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      auto r = decode_json<T>(item);
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }
};

template <>
struct JsonDecoder<std::map<std::string, std::string>> {
  static std::expected<std::map<std::string, std::string>, std::string> decode(const Json& v);
};

// Field table of one record: reads the map form (keys in the order the object
// yields them, unknown keys skipped, a known key met a second time refused,
// null optional fields absent, then the first missing required field in
// declaration order) and the sequence form
// (an array with one element per field, in declaration order).
template <class R>
class RecordSchema {
 public:
  explicit RecordSchema(std::string name) : name_(std::move(name)) {}

  template <class T>
  RecordSchema& required(std::string key, T R::*member) {
    fields_.push_back({std::move(key), true, [member](R& r, const Json& v) -> std::optional<std::string> {
                         auto d = decode_json<T>(v);
                         if (!d) return d.error();
                         r.*member = std::move(*d);
                         return std::nullopt;
                       }});
    return *this;
  }

  template <class T>
  RecordSchema& optional(std::string key, std::optional<T> R::*member) {
    fields_.push_back({std::move(key), false, [member](R& r, const Json& v) -> std::optional<std::string> {
                         auto d = decode_json<std::optional<T>>(v);
                         if (!d) return d.error();
                         r.*member = std::move(*d);
                         return std::nullopt;
                       }});
    return *this;
  }

  std::expected<R, std::string> decode(const Json& v) const {
    R out{};
    if (v.is_object()) {
      std::vector<bool> seen(fields_.size(), false);
      for (auto it = v.begin(); it != v.end(); ++it) {
        for (size_t i = 0; i < fields_.size(); ++i) {
          if (fields_[i].key != it.key()) continue;
          // Only JSON text can give a key twice (json_repeated_keys.h).
          if (seen[i]) return std::unexpected(duplicate_field_text(fields_[i].key));
          if (auto err = fields_[i].assign(out, it.value())) return std::unexpected(*err);
          seen[i] = true;
          break;
        }
      }
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (!seen[i] && fields_[i].required) return std::unexpected(missing_field_text(fields_[i].key));
      }
      return out;
    }
    if (v.is_array()) {
      const std::string with_n = "struct " + name_ + " with " + std::to_string(fields_.size()) + " elements";
      for (size_t i = 0; i < fields_.size(); ++i) {
        if (i >= v.size()) return std::unexpected(invalid_length_text(v.size(), with_n));
        if (auto err = fields_[i].assign(out, v[i])) return std::unexpected(*err);
      }
      if (v.size() > fields_.size()) {
        return std::unexpected(invalid_length_text(v.size(), "fewer elements in array"));
      }
      return out;
    }
    return std::unexpected(invalid_type_text(v, "struct " + name_));
  }

 private:
  std::string name_;
  struct Entry {
    std::string key;
    bool required;
    std::function<std::optional<std::string>(R&, const Json&)> assign;
  };
  std::vector<Entry> fields_;
};

}  // namespace orvane
