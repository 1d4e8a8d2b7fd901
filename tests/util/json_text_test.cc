// Reading JSON text from outside the program: the nesting bound, for both
// readers (the one that keeps a repeated key and the plain one, with and
// without a parser callback).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/json_repeated_keys.h"

namespace orvane {
namespace {

// `levels` arrays inside each other around `inner`.
std::string arrays(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

// `levels` objects inside each other, each the value of "k" in the next.
std::string objects(size_t levels, const std::string& inner = "1") {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += "{\"k\":";
  return text + inner + std::string(levels, '}');
}

using Reader = std::function<std::expected<Json, JsonTextError>(std::string_view)>;

struct NamedReader {
  const char* name;
  Reader read;
};

const NamedReader kReaders[] = {
    {"keeping repeated keys", [](std::string_view t) { return parse_json_keeping_repeated_keys(t); }},
    {"plain", [](std::string_view t) { return parse_json_text(t); }},
    {"plain with a callback",
     [](std::string_view t) { return parse_json_text(t, [](int, Json::parse_event_t, Json&) { return true; }); }},
};

TEST(JsonText, RefusesTextNestedPastTheBound) {
  ASSERT_EQ(kMaxJsonDepth, 512u);
  EXPECT_EQ(json_too_deep_text(), "JSON nested deeper than 512 levels");
  struct Case {
    const char* name;
    std::string text;
    bool too_deep;
  };
  const std::string half = std::string(256, '[') + objects(256, "[]") + std::string(256, ']');
  const Case kCases[] = {
      {"one level", "[]", false},
      {"arrays at the bound", arrays(512), false},
      {"arrays at the bound holding values", arrays(512, "1,\"x\",null"), false},
      {"arrays one past the bound", arrays(513), true},
      {"objects at the bound", objects(512), false},
      {"objects one past the bound", objects(513), true},
      {"an empty object one past the bound", objects(512, "{}"), true},
      {"arrays and objects mixed, one past the bound", half, true},
      {"the deep member after shallow ones", "{\"a\":1,\"b\":[2],\"k\":" + arrays(512) + "}", true},
      {"arrays 100,000 deep", arrays(100000), true},
      {"objects 100,000 deep", objects(100000), true},
      {"100,000 open brackets, never closed", std::string(100000, '['), true},
      {"a call with arguments 100,000 deep",
       "{\"cmd\":\"load_desktop_config\",\"args\":{\"x\":" + arrays(100000) + "}}", true},
      {"brackets inside a string do not count", "[\"" + std::string(100000, '[') + "\"]", false},
  };
  for (const auto& reader : kReaders) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(reader.name) + ": " + c.name);
      const auto got = reader.read(c.text);
      if (c.too_deep) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().too_deep);
        EXPECT_EQ(got.error().message, json_too_deep_text());
        continue;
      }
      ASSERT_TRUE(got) << got.error().message;
      // What is read may be copied, compared and printed.
      const Json copy = *got;
      EXPECT_EQ(copy, Json::parse(c.text));
      EXPECT_EQ(copy.dump(), Json::parse(c.text).dump());
    }
  }
}

TEST(JsonText, TextThatIsNotJsonIsNoDepthError) {
  for (const auto& reader : kReaders) {
    for (const std::string& bad : std::vector<std::string>{"", "{", "[1,]", "{\"a\":1} x", "1e999", arrays(511, "x")}) {
      SCOPED_TRACE(std::string(reader.name) + ": " + bad.substr(0, 20));
      const auto got = reader.read(bad);
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().too_deep);
      EXPECT_NE(got.error().message, json_too_deep_text());
      EXPECT_FALSE(got.error().message.empty());
    }
  }
  // The position is the parser's: one past the byte it stopped at.
  EXPECT_EQ(parse_json_text("[1,]").error().byte, 4u);
  EXPECT_EQ(parse_json_text("[1,]", [](int, Json::parse_event_t, Json&) { return true; }).error().byte, 4u);
}

TEST(JsonText, PlainReadingHoldsWhatJsonParseHolds) {
  // A repeated key: its first place, its last value; the keeping reader
  // keeps both members.
  const std::string text = R"({"b":1,"a":{"x":[1,2.5,"s",null,true]},"b":{"c":[]},"d":-3})";
  EXPECT_EQ(parse_json_text(text)->dump(), Json::parse(text).dump());
  EXPECT_EQ(parse_json_text(text)->dump(), R"({"b":{"c":[]},"a":{"x":[1,2.5,"s",null,true]},"d":-3})");
  EXPECT_EQ(parse_json_keeping_repeated_keys(text)->dump(), text);
  // A callback sees the events with the depth Json::parse gives it, and may
  // drop a value as there.
  const auto dropped = parse_json_text(text, [](int depth, Json::parse_event_t event, Json& parsed) {
    return !(event == Json::parse_event_t::key && depth == 1 && parsed == "d");
  });
  EXPECT_EQ(dropped->dump(), R"({"b":{"c":[]},"a":{"x":[1,2.5,"s",null,true]}})");
}

}  // namespace
}  // namespace orvane
