/*
 * Checks how parsed JSON turns into C++ values, and the exact error text when a value does not
 * fit. Tables pair an input with its message: first for plain types, then for a small record read
 * through a schema from a map or a sequence. Text with repeated keys goes through its own reader
 * before decoding, since that reader keeps what a plain parse drops. The last test edits finished
 * error messages and decodes nothing.
 */
#include "util/json_decode.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Gives the decoding error, or "<ok>" when decoding succeeds; the decoded value itself is dropped.
// Json::parse throws on malformed text, so the argument must be valid JSON.
template <class T>
std::string error_of(const char* json) {
  auto r = decode_json<T>(Json::parse(json));
  return r ? std::string("<ok>") : r.error();
}

TEST(JsonDecode, DescribesMismatchesLikeTheBridge) {
  struct Case {
    std::string got;
    std::string want;
  };
  // Every decode runs while this table is built, before the first comparison. A number of the
  // right kind but out of range is an "invalid value" (70000 is above 65535), while the wrong kind
  // is an "invalid type": 22.0 is refused for u16 although it is whole. The other way round, the
  // integer 3 reads as a double. An error inside a list or map is the element's own, with no index
  // or key.
  const Case kCases[] = {
      {error_of<uint16_t>("70000"), "invalid value: integer `70000`, expected u16"},
      {error_of<uint16_t>("-1"), "invalid value: integer `-1`, expected u16"},
      {error_of<uint16_t>("8.5"), "invalid type: floating point `8.5`, expected u16"},
      {error_of<uint16_t>("22.0"), "invalid type: floating point `22.0`, expected u16"},
      {error_of<uint16_t>("\"8080\""), "invalid type: string \"8080\", expected u16"},
      {error_of<uint16_t>("65535"), "<ok>"},
      {error_of<uint16_t>("0"), "<ok>"},
      {error_of<uint64_t>("-1"), "invalid value: integer `-1`, expected u64"},
      {error_of<uint64_t>("1.5"), "invalid type: floating point `1.5`, expected u64"},
      {error_of<int64_t>("-1"), "<ok>"},
      {error_of<int64_t>("\"7\""), "invalid type: string \"7\", expected i64"},
      {error_of<uint8_t>("256"), "invalid value: integer `256`, expected u8"},
      {error_of<std::string>("null"), "invalid type: null, expected a string"},
      {error_of<std::string>("true"), "invalid type: boolean `true`, expected a string"},
      {error_of<std::string>("[1]"), "invalid type: sequence, expected a string"},
      {error_of<std::string>("{}"), "invalid type: map, expected a string"},
      {error_of<bool>("1"), "invalid type: integer `1`, expected a boolean"},
      {error_of<std::vector<std::string>>("\"a\""), "invalid type: string \"a\", expected a sequence"},
      {error_of<std::vector<uint8_t>>("[1, 300]"), "invalid value: integer `300`, expected u8"},
      {error_of<std::map<std::string, std::string>>("{\"a\": 1}"), "invalid type: integer `1`, expected a string"},
      {error_of<double>("\"1\""), "invalid type: string \"1\", expected f64"},
      {error_of<double>("3"), "<ok>"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonDecode, QuotesControlCharactersInDescriptions) {
  // Parsing turns the escapes into a real quote, backslash and newline; the message must escape
  // them again, so it shows the same spelling as the input.
  EXPECT_EQ(error_of<uint16_t>(R"("a\"b\\c\n")"), R"(invalid type: string "a\"b\\c\n", expected u16)");
}

struct Pair {
  std::string name;
  std::optional<std::string> note;
  uint32_t count = 0;
  static std::expected<Pair, std::string> from_json_value(const Json& v) {
    // Built once, on the first call, and shared by later ones. The order of registration gives the
    // positions in the sequence form: name, note, count.
    static const auto schema = [] {
      RecordSchema<Pair> s("Pair");
      s.required("name", &Pair::name).optional("note", &Pair::note).required("count", &Pair::count);
      return s;
    }();
    return schema.decode(v);
  }
};

TEST(RecordSchema, ReadsMapAndSequenceForms) {
  struct Case {
    const char* json;
    std::string error;  // empty: reads
  };
  // Field names are case-sensitive and unknown ones are skipped. A bad value is reported before a
  // missing field: {"count":"x"} complains about the string, not about the absent name. In a
  // sequence the optional note still needs its place, so ["a", null] is one element short.
  const Case kCases[] = {
      {R"({"name":"a","count":1})", ""},
      {R"({"count":1,"name":"a","note":null,"extra":{"deep":[1,2]}})", ""},
      {R"({"Name":"a","count":1})", "missing field `name`"},
      {R"({})", "missing field `name`"},
      {R"({"name":"a"})", "missing field `count`"},
      {R"({"count":"x"})", "invalid type: string \"x\", expected u32"},
      {R"({"name":"a","note":5,"count":1})", "invalid type: integer `5`, expected a string"},
      {R"(["a", null, 1])", ""},
      {R"(["a", null])", "invalid length 2, expected struct Pair with 3 elements"},
      {R"(["a", null, 1, 2])", "invalid length 4, expected fewer elements in array"},
      {R"(null)", "invalid type: null, expected struct Pair"},
      {R"("x")", "invalid type: string \"x\", expected struct Pair"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto r = decode_json<Pair>(Json::parse(c.json));
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

// Argument text read with its repeats kept: a record refuses a known field
// given twice, in the order the text gives its keys and at any depth it is
// read from (a list of records, a record in a record), while a repeated
// unknown key and every plain JSON value read as parsing would give them.
TEST(RecordSchema, RefusesAFieldTheTextGivesTwice) {
  struct Case {
    const char* json;
    std::string error;  // empty: reads
  };
  // The first problem in text order wins. A second name is refused before its value is looked at,
  // so the 5 gives no type error; a count of "x" fails before its repeat is reached.
  const Case kCases[] = {
      {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name`"},
      {R"({"name":"a","name":5,"count":1})", "duplicate field `name`"},
      {R"({"count":"x","count":1,"name":"a"})", "invalid type: string \"x\", expected u32"},
      {R"({"note":null,"note":null,"name":"a","count":1})", "duplicate field `note`"},
      {R"({"x":1,"x":{"name":1,"name":2},"name":"a","count":1})", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    const auto text = parse_json_keeping_repeated_keys(c.json);
    ASSERT_TRUE(text);
    auto r = decode_json<Pair>(*text);
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
    // The first element is a valid record in sequence form, so an error can come only from the
    // second.
    auto in_list = decode_json<std::vector<Pair>>(Json::array({Json::parse(R"(["a",null,1])"), *text}));
    EXPECT_EQ(in_list ? std::string() : in_list.error(), c.error);
  }

  const auto nested = parse_json_keeping_repeated_keys(R"({"a":{"k":1,"k":2},"a":[{"k":3,"j":0,"k":4}]})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->dump(), R"({"a":{"k":1,"k":2},"a":[{"k":3,"j":0,"k":4}]})");
  EXPECT_EQ(last_member(*nested, "a")->dump(), R"([{"k":3,"j":0,"k":4}])");
  EXPECT_EQ(last_member(*nested, "b"), nullptr);
  // Collapsing keeps the last value at each level: the list replaces the first "a", and inside it
  // k becomes 4. Decoding to plain Json, below, gives the same result.
  EXPECT_EQ(collapse_repeated_keys(*nested), Json::parse(R"({"a":[{"k":4,"j":0}]})"));
  EXPECT_EQ(decode_json<Json>(*nested).value(), Json::parse(R"({"a":[{"k":4,"j":0}]})"));
  for (const char* bad : {"", "{", R"({"a":1} x)", R"({"a":1,})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parse_json_keeping_repeated_keys(bad));
  }
}

TEST(JsonDecode, ErrorsWithoutTheFoundValue) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The found value goes and its kind stays. In the second case the string itself contains ",
  // expected b", so cutting at the first ", expected " would leave part of the value in the
  // message. The missing field's name is no found value and stays.
  const Case kCases[] = {
      {"invalid type: string \"hunter2\", expected u16", "invalid type: string, expected u16"},
      {"invalid type: string \"a, expected b\", expected u16", "invalid type: string, expected u16"},
      {"invalid value: integer `70000`, expected u16", "invalid value: integer, expected u16"},
      {"invalid type: floating point `8.5`, expected a string", "invalid type: floating point, expected a string"},
      {"invalid type: sequence, expected a string", "invalid type: sequence, expected a string"},
      {"missing field `host`", "missing field `host`"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(without_found_value(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvane
