#pragma once
// JSON text from outside the program: a page's calls, the headless tool's
// requests, servers' answers, files on disk.
//
// Such text may be nested as deep as its sender likes, and copying,
// comparing or printing a parsed value recurses once per level: a value
// nested 100,000 deep overflows the stack. So the text is read here with its
// nesting bounded, counted on the parser's events: past the bound the reading
// stops with an error and the deep value is never built.
//
// A parsed JSON value holds each key of an object once: the parser keeps the
// last value and drops the others without a word. A record read from a
// command's arguments must refuse a known key given twice ("duplicate
// field"), and only the text shows it. So the argument text of a call (the
// bridge's and orvane-dev-invoke's alike) is read here with every member of
// every object kept, in the order of the text; the record readers
// (RecordSchema) see the repeats and refuse them, while readers of plain JSON
// values (last_member, collapse_repeated_keys) see what a parsed value holds.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "util/json.h"

namespace orvane {

// The deepest nesting of arrays and objects read from outside (`[]` is one
// level, `[[]]` two). The program's own calls, records, answers and files
// nest a handful of levels; a generic value a person stores (a team-space
// manifest, a setting) may go deeper, but nothing written by hand comes near
// 512. At that depth the recursive copy, comparison and printing of a value
// take well under a megabyte of stack, on any of the program's threads and
// in sanitizer builds too.
inline constexpr size_t kMaxJsonDepth = 512;

// "JSON nested deeper than 512 levels"
std::string json_too_deep_text();

struct JsonTextError {
  // json_too_deep_text(), or the parser's own message for text that is not
  // JSON ("[json.exception.parse_error.101] parse error at line 1, ...").
  std::string message;
  bool too_deep = false;
  // For text that is not JSON: the parser's position, one past the byte at
  // which it gave up (nlohmann's parse_error::byte); 0 otherwise.
  size_t byte = 0;
};

// The value of `text` (one JSON value, only white space around it), as
// Json::parse gives it (a key repeated in an object once, with its last
// value), nested at most kMaxJsonDepth deep. `callback`, when given, sees
// the parser's events as Json::parse's callback does; nlohmann's builder for
// callbacks looks through a list's members at the end of each object in it,
// so it is for short texts (a record, a configuration file), not long lists.
std::expected<Json, JsonTextError> parse_json_text(std::string_view text,
                                                   const Json::parser_callback_t& callback = nullptr);

// The value of `text`, each object holding all its members in text order, a
// repeated key as often as it was written; nested at most kMaxJsonDepth deep.
std::expected<Json, JsonTextError> parse_json_keeping_repeated_keys(std::string_view text);

// The member `key` of `object` as a parsed JSON value would hold it: the last
// one of that name. nullptr when `object` is no object or has no such member.
const Json* last_member(const Json& object, std::string_view key);
// The same, for taking the member out of an object of one's own.
Json* last_member(Json& object, std::string_view key);

// `value` with each object holding every key once, at the place of its first
// member and with the value of its last, at every depth: what parsing the
// text would have given.
Json collapse_repeated_keys(const Json& value);

}  // namespace orvane
