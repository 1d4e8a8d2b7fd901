#pragma once
// What the two deployment forms (legacy_deploy.h, split_deploy.h) share: the
// remote layout under the install root, the checks on values that become
// parts of remote paths, and the small remote steps both take (prepare the
// uploads folder, compare and write a package's checksum file, run a command
// whose failure ends the deployment).
//
// Every value in a remote command goes through ssh::shell_quote. Everything
// runs on the deploying thread with its session.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "core/host.h"
#include "launch/install_run.h"
#include "launch/release_http.h"
#include "ssh/blocking_session.h"

namespace orvane::launch {

// How long a deployment waits for the release server and how the install
// run paces itself. The defaults are the program's; tests shorten them.
struct DeployLimits {
  TransferLimits transfer;
  InstallRunTimings install;
};

// R: the install root trimmed of surrounding white space, trailing "/" kept
// (what the install script receives).
std::string trimmed_install_root(std::string_view install_root);

// The legacy form's folders: R' (R without trailing "/", empty for "/")
// followed by "/uploads", "/releases" and "/releases/current".
struct LegacyLayout {
  std::string uploads;
  std::string releases;
  std::string current;
};
LegacyLayout legacy_layout(std::string_view install_root);

// The split form's folders: R'/uploads, R'/releases, the app directory
// R'/releases/app-<first 12 of app sha> and the runtime directory
// R'/runtime/<runtime sha>. Both checksums must be 64 lower-case hex digits
// (texts::kBadSha256 otherwise): they name folders that are removed and
// recreated, so nothing else may stand there.
struct SplitLayout {
  std::string uploads;
  std::string releases;
  std::string app_dir;
  std::string runtime_dir;
};
std::expected<SplitLayout, DesktopError> split_layout(std::string_view install_root, std::string_view app_sha,
                                                      std::string_view runtime_sha);

// Runs `command`, appends its output to `log`, and turns a non-zero exit
// status into the message `failure_format` filled with the output. An SSH
// failure is returned unchanged.
std::expected<void, DesktopError> run_deploy_step(ssh::BlockingSshSession& session, const std::string& command,
                                                  const char* failure_format, std::string& log);

// Emits "准备远端目录..." and runs "mkdir -p <uploads> && test -w <uploads>"
// ("failed to prepare remote directory: <output>").
std::expected<void, DesktopError> prepare_remote_uploads(ssh::BlockingSshSession& session, Host& host,
                                                         const std::string& uploads, std::string& log);

// True when "cat <checksum file> 2>/dev/null || true" exits 0 and its output,
// trimmed, is byte-equal to `checksum`.
std::expected<bool, DesktopError> remote_checksum_matches(ssh::BlockingSshSession& session,
                                                          const std::string& checksum_file, std::string_view checksum);

// Uploads `local` to `remote` (upload_package, with its percentage lines) and
// then writes `checksum` into `checksum_file`: exactly the text, no line end,
// sent as base64 ("printf %s <b64> | base64 -d > <file>"). Returns the output
// of that write ("failed to write remote package hash: <output>" when it
// exits non-zero).
//
// The old checksum file is removed before the upload starts: an upload that
// breaks off leaves a partial package under the final name, and a checksum
// file that still vouched for the previous content would let a later
// deployment skip the upload and extract the broken file.
std::expected<std::string, DesktopError> upload_with_checksum(ssh::BlockingSshSession& session, Host& host,
                                                              const std::filesystem::path& local,
                                                              const std::string& remote,
                                                              const std::string& checksum_file,
                                                              std::string_view checksum);

}  // namespace orvane::launch
