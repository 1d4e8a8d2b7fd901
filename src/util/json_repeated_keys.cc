#include "util/json_repeated_keys.h"

#include <string>
#include <utility>
#include <vector>

namespace orvane {
namespace {

// Builds the value from the parser's events, without recursion. With
// `keep_repeated`, objects are filled through their member list itself,
// which, unlike the object's own insert, never folds a second member of the
// same name into the first; without, a repeated key keeps its first place
// and takes its last value, as Json::parse does. A container opened past
// kMaxJsonDepth stops the reading before it is built.
class Builder {
 public:
  explicit Builder(bool keep_repeated) : keep_repeated_(keep_repeated) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return put(Json(v)); }
  bool string(Json::string_t& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    if (too_deep()) return false;
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(Json::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (too_deep()) return false;
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const Json::exception& e) {
    error_ = JsonTextError{e.what(), false, position};
    return false;
  }

  Json take() { return std::move(root_); }
  const JsonTextError& error() const { return error_; }

 private:
  bool too_deep() {
    if (open_.size() < kMaxJsonDepth) return false;
    error_ = JsonTextError{json_too_deep_text(), true, 0};
    return true;
  }

  bool put(Json v) {
    place(std::move(v));
    return true;
  }

  // Where the new value went. Only the innermost open container grows, so the
  // places of the containers still open stay where they are.
  Json* place(Json v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    auto& object = parent.get_ref<Json::object_t&>();
    if (!keep_repeated_) {
      Json& slot = object[key_];
      slot = std::move(v);
      return &slot;
    }
    auto& members = static_cast<Json::object_t::Container&>(object);
    members.emplace_back(std::move(key_), std::move(v));
    return &members.back().second;
  }

  const bool keep_repeated_;
  Json root_;
  std::vector<Json*> open_;
  std::string key_;
  JsonTextError error_;
};

}  // namespace

std::string json_too_deep_text() { return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"; }

std::expected<Json, JsonTextError> parse_json_text(std::string_view text, const Json::parser_callback_t& callback) {
  if (!callback) {
    Builder builder(/*keep_repeated=*/false);
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(builder.error());
    return builder.take();
  }
  // The callback sees each container open, with the number of containers
  // around it, before the container exists; one refused there is never
  // built, nor anything inside it. Once the bound is passed nothing at all is
  // kept: the rest of the text is only read through.
  bool too_deep = false;
  const Json::parser_callback_t bounded = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using E = Json::parse_event_t;
    if ((event == E::object_start || event == E::array_start) && static_cast<size_t>(depth) >= kMaxJsonDepth) {
      too_deep = true;
    }
    return !too_deep && callback(depth, event, parsed);
  };
  const JsonTextError deep{json_too_deep_text(), true, 0};
  try {
    Json value = Json::parse(text.begin(), text.end(), bounded, /*allow_exceptions=*/true);
    if (too_deep) return std::unexpected(deep);
    return value;
  } catch (const Json::parse_error& e) {
    if (too_deep) return std::unexpected(deep);
    return std::unexpected(JsonTextError{e.what(), false, e.byte});
  } catch (const Json::exception& e) {
    // A number out of range ("1e999").
    if (too_deep) return std::unexpected(deep);
    return std::unexpected(JsonTextError{e.what(), false, 0});
  }
}

std::expected<Json, JsonTextError> parse_json_keeping_repeated_keys(std::string_view text) {
  Builder builder(/*keep_repeated=*/true);
  if (!Json::sax_parse(text.begin(), text.end(), &builder)) return std::unexpected(builder.error());
  return builder.take();
}

const Json* last_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == key) found = &it.value();
  }
  return found;
}

Json* last_member(Json& object, std::string_view key) {
  return const_cast<Json*>(last_member(std::as_const(object), key));
}

Json collapse_repeated_keys(const Json& value) {
  if (value.is_object()) {
    Json out = Json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = collapse_repeated_keys(it.value());
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& item : value) out.push_back(collapse_repeated_keys(item));
    return out;
  }
  return value;
}

}  // namespace orvane
