/*
 * Checks the two ways a RemoteConfig is read, from a parsed Json value and from raw text, and the
 * one way it is written. Both readers take an object or a ten-element array and share error
 * wording, but the text reader adds the line and column and also refuses duplicate keys and deep
 * nesting. Writing gives compact JSON in a fixed field order, which the tests read back to
 * compare. The last test covers the accessors that treat blank secrets as absent.
 */
#include "core/remote_config.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Serves as input and as the exact text expected from the serializer, so its key order, its lack
// of spaces and its explicit nulls all matter.
constexpr const char* kFull =
    R"({"host":"h","port":22,"username":"u","password":null,"privateKey":null,"installRoot":"~/o",)"
    R"("remotePort":3000,"localPort":3001,"authUsername":null,"authPassword":null})";

TEST(RemoteConfig, ReadsJsonValues) {
  struct Case {
    std::string json;
    std::string error;  // empty: reads
  };
  // The password, key and auth fields may be left out; the others may not, and the first one
  // missing in field order is reported: without host and localPort the error names host. Keys
  // match by exact case, so "Host" is skipped as unknown. Ports span 0 to 65535 and must be JSON
  // integers, so 22.0 is refused. The array form goes by position and needs all ten elements,
  // nulls included.
  const Case kCases[] = {
      {kFull, ""},
      {R"({"host":"h","port":22,"username":"u","installRoot":"r","remotePort":1,"localPort":2})", ""},
      {R"({"port":22,"username":"u","installRoot":"r","remotePort":1})", "missing field `host`"},
      {R"({"host":"h","port":22,"username":"u","installRoot":"r","remotePort":1})", "missing field `localPort`"},
      {R"({"Host":"h","port":22,"username":"u","installRoot":"r","remotePort":1,"localPort":2})",
       "missing field `host`"},
      {R"({"foo":{"x":[1]},"host":"h","port":22,"username":"u","installRoot":"r","remotePort":1,"localPort":2})", ""},
      {R"({"host":"h","port":0,"username":"u","installRoot":"r","remotePort":65535,"localPort":2})", ""},
      {R"({"host":"h","port":65536,"username":"u","installRoot":"r","remotePort":1,"localPort":2})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"host":"h","port":-1,"username":"u","installRoot":"r","remotePort":1,"localPort":2})",
       "invalid value: integer `-1`, expected u16"},
      {R"({"host":"h","port":22.0,"username":"u","installRoot":"r","remotePort":1,"localPort":2})",
       "invalid type: floating point `22.0`, expected u16"},
      {R"({"host":"h","port":"22","username":"u","installRoot":"r","remotePort":1,"localPort":2})",
       "invalid type: string \"22\", expected u16"},
      {R"({"host":"h","port":22,"username":"u","password":1,"installRoot":"r","remotePort":1,"localPort":2})",
       "invalid type: integer `1`, expected a string"},
      {R"(["h",22,"u",null,null,"r",1,2,null,null])", ""},
      {R"(["h",22,"u",null,null,"r",1,2,null])", "invalid length 9, expected struct RemoteConfig with 10 elements"},
      {R"(["h",22,"u",null,null,"r",1,2,null,null,1])", "invalid length 11, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct RemoteConfig"},
      {"\"h\"", "invalid type: string \"h\", expected struct RemoteConfig"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    auto r = deserialize_remote_config(Json::parse(c.json));
    // Success maps to an empty string, so one comparison covers both outcomes and shows the error
    // when they differ.
    EXPECT_EQ(r ? std::string() : r.error(), c.error);
  }
}

TEST(RemoteConfig, ReadsJsonTextStrictly) {
  struct Case {
    std::string text;
    std::string error_start;  // empty: reads
  };
  // Column 13 is one past the end of the 12-character {"host":"h"}, because a missing field is
  // known only once the object closes. In the "foo" entry the object is level 1 and its 512 arrays
  // reach level 513, one over the bound; substr(1) drops kFull's opening brace to splice its
  // fields in.
  const Case kCases[] = {
      {std::string(" \t\r\n") + kFull + "\n", ""},
      {R"(["h",22,"u",null,null,"r",1,2,null,null])", ""},
      {R"({"host":"h","host":"g","port":22,"username":"u","installRoot":"r","remotePort":1,"localPort":2})",
       "duplicate field `host` at line 1 column"},
      {std::string(kFull) + " {}", "syntax error"},
      {"", "syntax error"},
      {"   ", "syntax error"},
      {std::string("\xEF\xBB\xBF") + kFull, "expected value at line 1 column 1"},
      {R"({"host":"h"})", "missing field `port` at line 1 column 13"},
      {R"({"host":1e999})", "number overflow parsing '1e999' at line 1 column"},
      // Nested past the bound, even under a key the record skips.
      {R"({"foo":)" + std::string(512, '[') + std::string(512, ']') + "," + std::string(kFull).substr(1),
       "JSON nested deeper than 512 levels at line 1 column"},
      {std::string(100000, '[') + std::string(100000, ']'), "JSON nested deeper than 512 levels at line 1 column"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parse_remote_config(c.text);
    if (c.error_start.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      // Despite the field's name, the text may stand anywhere in the error.
      EXPECT_NE(r.error().find(c.error_start), std::string::npos) << r.error();
      // Holds for every failure, also where the expected text above names no position.
      EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
    }
  }
}

TEST(RemoteConfig, WritesCompactMapFormInFieldOrder) {
  auto cfg = *deserialize_remote_config(Json::parse(kFull));
  EXPECT_FALSE(cfg.password.has_value());
  EXPECT_EQ(serialize_remote_config(cfg), kFull);

  // An empty password is a value: it must be written as "" and not as null.
  cfg.password = "";
  // Newline, quote, backslash and the control character need escapes; the slash and the non-ASCII
  // character are written as they are.
  cfg.host = "a\nb\"c\\d/\x01中";
  EXPECT_EQ(serialize_remote_config(cfg),
            "{\"host\":\"a\\nb\\\"c\\\\d/\\u0001中\",\"port\":22,\"username\":\"u\",\"password\":\"\","
            "\"privateKey\":null,\"installRoot\":\"~/o\",\"remotePort\":3000,\"localPort\":3001,"
            "\"authUsername\":null,\"authPassword\":null}");
  EXPECT_EQ(*deserialize_remote_config(remote_config_to_json(cfg)), cfg);
}

TEST(RemoteConfig, BlankSecretsCountAsAbsentForSsh) {
  RemoteConfig cfg;
  cfg.password = " \t";
  cfg.private_key = "";
  EXPECT_FALSE(cfg.effective_password());
  EXPECT_FALSE(cfg.effective_private_key());
  cfg.password = " pw ";
  // Trimming only decides whether a secret is blank. A real one keeps its outer spaces, which may
  // belong to the password.
  EXPECT_EQ(cfg.effective_password(), " pw ");
}

}  // namespace
}  // namespace orvane
