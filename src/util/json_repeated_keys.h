#pragma once
// JSON text whose objects may name a key more than once.
//
// A parsed JSON value holds each key of an object once: the parser keeps the
// last value and drops the others without a word. A record read from a
// command's arguments must refuse a known key given twice ("duplicate
// field"), and only the text shows it. So the argument text of a call (the
// bridge's and orvane-dev-invoke's alike) is read here with every member of
// every object kept, in the order of the text; the record readers
// (RecordSchema) see the repeats and refuse them, while readers of plain JSON
// values (last_member, collapse_repeated_keys) see what a parsed value holds.
#include <optional>
#include <string_view>

#include "util/json.h"

namespace orvane {

// The value of `text` (one JSON value, only white space around it), each
// object holding all its members in text order, a repeated key as often as
// it was written. nullopt when the text is not JSON.
std::optional<Json> parse_json_keeping_repeated_keys(std::string_view text);

// The member `key` of `object` as a parsed JSON value would hold it: the last
// one of that name. nullptr when `object` is no object or has no such member.
const Json* last_member(const Json& object, std::string_view key);

// `value` with each object holding every key once, at the place of its first
// member and with the value of its last, at every depth: what parsing the
// text would have given.
Json collapse_repeated_keys(const Json& value);

}  // namespace orvane
