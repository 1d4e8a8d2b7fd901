#pragma once
// The remote machine's platform id, which names the runtime manifest and the
// runtime package the split deployment asks the release server for.
//
//   uname -s   uname -m          platform id
//   linux      x86_64, amd64     linux-x64
//   linux      aarch64, arm64    linux-arm64
//   darwin     x86_64, amd64     darwin-x64
//   darwin     arm64, aarch64    darwin-arm64
// (both words compared in ASCII lower case; anything else is unsupported)
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/host.h"
#include "ssh/blocking_session.h"
#include "ssh/remote_command.h"

namespace orvane::launch {

// The platform id for the two lower-cased uname words, or nothing.
std::optional<std::string_view> platform_for_uname(std::string_view os, std::string_view machine);

// The verdict on the probe command's result: the first two white-space
// separated words of its output, lower-cased and mapped. A non-zero exit
// status or fewer than two words give "failed to detect remote runtime
// platform: <output>"; an unknown pair "unsupported remote runtime platform:
// <os>/<machine>".
std::expected<std::string, DesktopError> platform_from_probe(const ssh::RemoteCommandOutput& probe);

// Runs `printf '%s %s' "$(uname -s)" "$(uname -m)"` on the caller's session
// (an SSH failure is returned unchanged) and maps its answer. On success
// emits "远端 runtime 平台：<id>" and logs "远端 runtime 平台探测完成，用时
// <ms>ms platform=<id>". Blocking, on the caller's thread.
std::expected<std::string, DesktopError> remote_runtime_platform(ssh::BlockingSshSession& session, Host& host);

}  // namespace orvane::launch
