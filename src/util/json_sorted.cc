#include "util/json_sorted.h"

#include <algorithm>
#include <numeric>
#include <utility>
#include <vector>

namespace orvane {

Json sorted_json(Json value) {
  if (value.is_array()) {
    for (Json& element : value) element = sorted_json(std::move(element));
    return value;
  }
  if (!value.is_object()) return value;
  // The members sit in a vector of pairs with constant keys: sorted through
  // an index, so neither a key is looked up by name (quadratic in a large
  // object) nor a value copied.
  // Taken as the vector it is: the map's own operator[] looks keys up.
  Json::object_t::Container& members = value.get_ref<Json::object_t&>();
  std::vector<size_t> order(members.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // Byte order: std::string compares as unsigned chars.
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members[a].first < members[b].first; });
  Json out = Json::object();
  Json::object_t::Container& sorted = out.get_ref<Json::object_t&>();
  sorted.reserve(members.size());
  // Keys of an object are unique, so the members go in without the map's
  // look-up for an existing key.
  for (const size_t i : order) sorted.emplace_back(members[i].first, sorted_json(std::move(members[i].second)));
  return out;
}

}  // namespace orvane
