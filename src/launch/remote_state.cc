/*
 * Asks the remote machine about its deployment, one shell command per question on the caller's
 * session, and computes the local auth hash. The file readers build a path under the normalised
 * install root, quote it and go through read_with. That keeps three outcomes apart: an SSH failure
 * is an error, an absent or blank file is an empty optional, and the rest is trimmed text.
 */
#include "launch/remote_state.h"

#include <fmt/format.h>

#include <charconv>

#include "ssh/remote_command.h"
#include "ssh/text_util.h"
#include "util/sha256.h"

namespace orvane::launch {
namespace {

// Runs a `cat ... || true` command: a non-zero status or a blank output is
// nothing, anything else the trimmed output. Standard output alone: what the
// account's shell start-up writes to standard error is not the file's.
RemoteText read_with(ssh::BlockingSshSession& session, const std::string& command) {
  auto r = ssh::run_remote_command_streams(session, command);
  if (!r) return std::unexpected(r.error());
  if (r->exit_status != 0) return std::optional<std::string>();
  const std::string_view text = ssh::trim_unicode(r->standard_output);
  if (text.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::string(text));
}

// `|| true` lets an absent file end with status 0 and no output, which read_with turns into an
// empty optional.
RemoteText read_file(ssh::BlockingSshSession& session, const std::string& path) {
  return read_with(session, fmt::format("cat {} 2>/dev/null || true", ssh::shell_quote(path)));
}

}  // namespace

std::string install_root_base(std::string_view install_root) {
  // White space goes before the slashes: " /opt/x// " gives "/opt/x". A root of "/" gives an empty
  // string, and callers' appended "/run/..." is still absolute.
  std::string_view root = ssh::trim_unicode(install_root);
  while (root.ends_with('/')) root.remove_suffix(1);
  return std::string(root);
}

std::optional<std::string> compute_auth_hash(const RemoteConfig& cfg) {
  if (!cfg.auth_username) return std::nullopt;
  const std::string_view user = ssh::trim_unicode(*cfg.auth_username);
  // The name is trimmed but the password is not, so a password of spaces still counts.
  if (user.empty() || !cfg.auth_password || cfg.auth_password->empty()) return std::nullopt;
  std::string material(user);
  // The zero byte separates the parts; without it, "ab" with "c" and "a" with "bc" would hash
  // alike.
  material.push_back('\0');
  material += *cfg.auth_password;
  return sha256_hex(material);
}

// The quoted 'PY' keeps the shell from expanding anything in the script. A Python exception while
// connecting or reading prints status 0, so it arrives as an ordinary answer that
// health_output_is_ok rejects.
std::string health_check_command(uint16_t port) {
  return fmt::format(R"PY(python3 - <<'PY'
import http.client
import sys

try:
    conn = http.client.HTTPConnection("127.0.0.1", {}, timeout=3)
    conn.request("GET", {})
    resp = conn.getresponse()
    body = resp.read(4096).decode("utf-8", "replace")
    print(resp.status)
    print(body)
except Exception as exc:
    print(0)
    print(str(exc))
PY)PY",
                     port, "\"/health\"");
}

bool health_output_is_ok(std::string_view output) {
  const size_t lf = output.find('\n');
  if (lf == std::string_view::npos && output.empty()) return false;
  std::string_view line = output.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = ssh::trim_unicode(line);
  // from_chars accepts no plus sign, so one is removed first: "+200" passes, "++200" fails.
  if (line.starts_with('+')) line.remove_prefix(1);
  if (line.empty()) return false;
  uint16_t status = 0;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), status);
  // The number must fill the line and fit 16 bits: "200 OK" and "70000" both fail.
  if (ec != std::errc() || end != line.data() + line.size()) return false;
  return status == 200;
}

std::expected<bool, DesktopError> remote_health_check(ssh::BlockingSshSession& session, const RemoteConfig& cfg) {
  auto r = ssh::run_remote_command_streams(session, health_check_command(cfg.remote_port));
  if (!r) return std::unexpected(r.error());
  // A command that fails, for instance for want of python3, means unhealthy; only an SSH failure
  // is an error.
  if (r->exit_status != 0) return false;
  return health_output_is_ok(r->standard_output);
}

RemoteText read_remote_version(ssh::BlockingSshSession& session, const RemoteConfig& cfg) {
  const std::string root = install_root_base(cfg.install_root);
  // The second path is read only when the first `cat` fails; an empty first file ends the search
  // and gives nothing.
  return read_with(session, fmt::format("cat {} 2>/dev/null || cat {} 2>/dev/null || true",
                                        ssh::shell_quote(root + "/app/current/orvane_dev/VERSION"),
                                        ssh::shell_quote(root + "/releases/current/orvane_dev/VERSION")));
}

RemoteText read_remote_run_file(ssh::BlockingSshSession& session, std::string_view install_root,
                                std::string_view name) {
  return read_file(session, install_root_base(install_root) + "/run/" + std::string(name));
}

RemoteText read_remote_auth_hash(ssh::BlockingSshSession& session, std::string_view install_root) {
  return read_remote_run_file(session, install_root, "auth.sha256");
}

RemoteText read_remote_runtime_marker(ssh::BlockingSshSession& session, std::string_view install_root) {
  return read_remote_run_file(session, install_root, "desktop-runtime.marker");
}

RemoteText read_remote_package_sha(ssh::BlockingSshSession& session, std::string_view install_root,
                                   std::string_view package_file) {
  return read_file(session, install_root_base(install_root) + "/uploads/" + std::string(package_file) + ".sha256");
}

}  // namespace orvane::launch
