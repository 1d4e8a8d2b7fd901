#include "platform/launch_options.h"

#include <cctype>

#include "manifest/app_config.h"

namespace orvane::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The argument with its scheme in lower case when it is a URL of the
// deep-link scheme; nothing otherwise (options, paths, other schemes).
std::optional<std::string> deep_link(std::string_view arg) {
  const std::string_view scheme = kDeepLinkScheme;
  if (arg.size() <= scheme.size() || arg[scheme.size()] != ':') return std::nullopt;
  if (lower(arg.substr(0, scheme.size())) != scheme) return std::nullopt;
  std::string out(scheme);
  out.append(arg.substr(scheme.size()));
  return out;
}

}  // namespace

LaunchOptions parse_launch_options(const std::vector<std::string>& args, std::optional<std::string_view> automation_env) {
  LaunchOptions options;
  options.automation = automation_env && *automation_env == "1";
  for (const auto& arg : args) {
    if (arg == kAutomationFlag) {
      options.automation = true;
    } else if (auto url = deep_link(arg)) {
      options.deep_links.push_back(std::move(*url));
    }
  }
  return options;
}

}  // namespace orvane::platform
