#pragma once
// LaunchMode: what a launch asks of the deployment, and how it maps onto the
// two flags ensure_remote_server takes.
//
//   mode              chosen by                                  force quick
//   Quick             connect_and_launch, forceRedeploy false    no    yes
//   UpgradeIfNeeded   upgrade_remote_server, forceRedeploy false no    no
//   ForceRedeploy     either command, forceRedeploy true         yes   no
#include <string_view>

namespace orvane::launch {

enum class LaunchMode { Quick, UpgradeIfNeeded, ForceRedeploy };

// The mode's name as log lines write it ("Quick", "UpgradeIfNeeded",
// "ForceRedeploy").
constexpr std::string_view launch_mode_name(LaunchMode mode) {
  switch (mode) {
    case LaunchMode::Quick:
      return "Quick";
    case LaunchMode::UpgradeIfNeeded:
      return "UpgradeIfNeeded";
    case LaunchMode::ForceRedeploy:
      return "ForceRedeploy";
  }
  return "Quick";
}

// Extract and install again whatever is installed.
constexpr bool launch_mode_force(LaunchMode mode) { return mode == LaunchMode::ForceRedeploy; }
// Reuse a running, matching service before any look at the release server.
constexpr bool launch_mode_quick(LaunchMode mode) { return mode == LaunchMode::Quick; }

}  // namespace orvane::launch
