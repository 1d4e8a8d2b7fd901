/*
 * Checks how the argument list and one optional environment value, both passed in as plain data,
 * become the deep links and the automation switch.
 */
#include "platform/launch_options.h"

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

TEST(LaunchOptions, PicksDeepLinksAndTheAutomationSwitch) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string_view> env;
    std::vector<std::string> links;
    bool automation;
  };
  const Case kCases[] = {
      {"none", {}, std::nullopt, {}, false},
      {"one link", {"orvane-dev://auth?ticket=abc&state=s"}, std::nullopt, {"orvane-dev://auth?ticket=abc&state=s"},
       false},
      {"scheme case", {"ORVANE-DEV://x"}, std::nullopt, {"orvane-dev://x"}, false},
      {"links in order among others",
       {"--automation", "orvane-dev:a", "/tmp/file", "https://x.example/", "orvane-dev://b", "orvane-devx://c",
        "orvane-dev"},
       std::nullopt,
       {"orvane-dev:a", "orvane-dev://b"},
       true},
      {"env on", {}, "1", {}, true},
      {"env other", {}, "0", {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto options = parse_launch_options(c.args, c.env);
    EXPECT_EQ(options.deep_links, c.links);
    EXPECT_EQ(options.automation, c.automation);
  }
}

}  // namespace
}  // namespace orvane::platform
