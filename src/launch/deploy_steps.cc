/*
 * Turns an install root into the folder paths of a deployment and runs the short shell steps
 * around a package upload. The layout functions only build text; the step functions use the
 * session the caller opened and wait for each remote command to end. Shell steps that change the
 * remote side go through run_deploy_step, while remote_checksum_matches only reads. The checksum
 * file's folder has to exist before upload_with_checksum runs, since a shell redirection creates
 * no folders.
 */
#include "launch/deploy_steps.h"

#include <fmt/format.h>

#include "launch/package_upload.h"
#include "launch/progress.h"
#include "launch/release_manifest.h"
#include "launch/remote_state.h"
#include "launch/texts.h"
#include "ssh/remote_command.h"
#include "ssh/text_util.h"
#include "util/base64.h"

namespace orvane::launch {

std::string trimmed_install_root(std::string_view install_root) { return std::string(ssh::trim_unicode(install_root)); }

// Building on install_root_base avoids a double slash: "/srv/app/" gives
// "/srv/app/releases/current", and "/" gives "/uploads".
LegacyLayout legacy_layout(std::string_view install_root) {
  const std::string base = install_root_base(install_root);
  LegacyLayout layout;
  layout.uploads = base + "/uploads";
  layout.releases = base + "/releases";
  layout.current = layout.releases + "/current";
  return layout;
}

std::expected<SplitLayout, DesktopError> split_layout(std::string_view install_root, std::string_view app_sha,
                                                      std::string_view runtime_sha) {
  // Both are checked before any path is built; if both are bad, the message quotes the app
  // checksum, which comes first.
  for (const std::string_view sha : {app_sha, runtime_sha}) {
    if (!is_sha256_hex(sha)) {
      return std::unexpected(DesktopError::message(fmt::format(fmt::runtime(texts::kBadSha256), sha)));
    }
  }
  const std::string base = install_root_base(install_root);
  SplitLayout layout;
  layout.uploads = base + "/uploads";
  layout.releases = base + "/releases";
  layout.app_dir = layout.releases + "/app-" + std::string(sha256_prefix(app_sha));
  layout.runtime_dir = base + "/runtime/" + std::string(runtime_sha);
  return layout;
}

std::expected<void, DesktopError> run_deploy_step(ssh::BlockingSshSession& session, const std::string& command,
                                                  const char* failure_format, std::string& log) {
  auto r = ssh::run_remote_command(session, command);
  if (!r) return std::unexpected(r.error());
  // Appended before the status is looked at, so the log also holds what a failing command printed.
  log += r->output;
  if (r->exit_status != 0) {
    return std::unexpected(DesktopError::message(fmt::format(fmt::runtime(failure_format), r->output)));
  }
  return {};
}

std::expected<void, DesktopError> prepare_remote_uploads(ssh::BlockingSshSession& session, Host& host,
                                                         const std::string& uploads, std::string& log) {
  emit_progress(host, texts::kPreparingRemoteDir);
  const std::string q = ssh::shell_quote(uploads);
  // mkdir -p succeeds on a folder that already exists, even one this account cannot write to; test
  // -w makes that case fail here instead of during the upload.
  return run_deploy_step(session, fmt::format("mkdir -p {} && test -w {}", q, q), texts::kPrepareRemoteDirFailed, log);
}

std::expected<bool, DesktopError> remote_checksum_matches(ssh::BlockingSshSession& session,
                                                          const std::string& checksum_file, std::string_view checksum) {
  // Standard output alone: what the account's shell start-up writes to
  // standard error is not the file's.
  auto r = ssh::run_remote_command_streams(session,
                                           fmt::format("cat {} 2>/dev/null || true", ssh::shell_quote(checksum_file)));
  if (!r) return std::unexpected(r.error());
  // A missing file is a mismatch, not an error: "|| true" turns cat's failure into exit 0 with
  // empty output, which differs from a real checksum. Only an SSH failure comes back as an error.
  return r->exit_status == 0 && ssh::trim_unicode(r->standard_output) == checksum;
}

std::expected<std::string, DesktopError> upload_with_checksum(ssh::BlockingSshSession& session, Host& host,
                                                              const std::filesystem::path& local,
                                                              const std::string& remote,
                                                              const std::string& checksum_file,
                                                              std::string_view checksum) {
  const std::string quoted_file = ssh::shell_quote(checksum_file);
  std::string ignored;
  if (auto r = run_deploy_step(session, "rm -f " + quoted_file, texts::kWriteHashFailed, ignored); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = upload_package(session, local, remote, host); !r) return std::unexpected(r.error());
  std::string output;
  // The pipeline's exit status is that of its last command, so a failed decode or a checksum file
  // that cannot be opened ends in kWriteHashFailed.
  const std::string command =
      fmt::format("printf %s {} | base64 -d > {}", ssh::shell_quote(base64_encode(checksum)), quoted_file);
  if (auto r = run_deploy_step(session, command, texts::kWriteHashFailed, output); !r) {
    return std::unexpected(r.error());
  }
  return output;
}

}  // namespace orvane::launch
