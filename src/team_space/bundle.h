#pragma once
// Installs one team item from a bundle: a plain tar archive handed over as
// base64, checked against the announced SHA-256 and the limits below, its
// regular files unpacked (through libarchive) into a staging folder that is
// then renamed into place as installed-from-team/<team>/<kind>/<id>@<version>.
// Every failure after the staging folder exists removes it again. Links,
// devices, FIFOs, absolute paths and ".." are refused, and every file's path
// is guarded against leaving the staging folder. Synchronous; no locks; logs
// nothing.
#include <cstdint>
#include <string>

#include "team_space/records.h"
#include "team_space/store.h"

namespace orvane::team_space {

inline constexpr uint64_t kBundleMaxBytes = 4 * 1024 * 1024;
inline constexpr uint64_t kBundleMaxMembers = 1024;
inline constexpr size_t kBundleMaxMemberPathBytes = 200;
inline constexpr size_t kBundleReadBlockBytes = 32 * 1024;

// Returns the item folder's path (at once, unchanged, when that version is
// already installed and the bundle passed its checks).
Result<std::string> install_team_bundle(const InstallBundleArgs& args);

}  // namespace orvane::team_space
