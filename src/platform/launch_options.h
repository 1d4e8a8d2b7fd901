#pragma once
// What the program takes from its command line: deep links of its URL scheme
// and the switch that lets WebDriver drive the windows.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform {

inline constexpr char kAutomationFlag[] = "--automation";
inline constexpr char kAutomationEnv[] = "ORVANE_DEV_AUTOMATION";

struct LaunchOptions {
  // Every argument that is a URL of the deep-link scheme, in order, with the
  // scheme written in lower case as URL parsers serialise it.
  std::vector<std::string> deep_links;
  // `--automation` was given or ORVANE_DEV_AUTOMATION is "1".
  bool automation = false;
};

// `args` excludes the program name; `automation_env` is the variable's value.
LaunchOptions parse_launch_options(const std::vector<std::string>& args, std::optional<std::string_view> automation_env);

}  // namespace orvane::platform
