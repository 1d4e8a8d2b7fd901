/*
 * Turns an install's values into one shell command plus a separate block of standard input, so
 * that secrets travel only in the latter. The login is derived from the configuration first, then
 * the command builder walks one ordered list of name and value pairs to produce both the names the
 * wrapper reads and the NUL-terminated values it receives. Per run, a nonce is put in front of
 * that block, and the wrapper reads it before the values. Both sides match by position alone, so
 * the order must stay the same.
 */
#include "launch/install_command.h"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <array>
#include <random>
#include <vector>

#include "launch/remote_state.h"
#include "launch/texts.h"
#include "ssh/remote_command.h"
#include "ssh/text_util.h"

namespace orvane::launch {
namespace {

// Reads the nonce and the named secrets from standard input, exports the
// secrets, runs the script (its path is $0) and reports its end. Its own
// variables carry a prefix no environment uses, so the script inherits
// nothing of them.
std::string wrapper_script(const std::vector<std::string_view>& secret_names) {
  std::string names;
  for (std::string_view name : secret_names) names += fmt::format(" {}", name);
  // read -d '' fails when input ends before a NUL, so a cut-off input exits with 125 and the
  // script never starts. IFS= and -r keep blanks and backslashes of a value intact. Doubled braces
  // are fmt's escape for single ones.
  return fmt::format(
      "IFS= read -r -d '' __orvane_end || exit 125\n"
      "for __orvane_name in{}; do\n"
      "  IFS= read -r -d '' __orvane_value || {{ echo 'install values were not received' >&2; exit 125; }}\n"
      "  export \"$__orvane_name=$__orvane_value\"\n"
      "done\n"
      "unset __orvane_name __orvane_value\n"
      "bash \"$0\"\n"
      "__orvane_status=$?\n"
      "printf '%s %d\\n' \"$__orvane_end\" \"$__orvane_status\"\n"
      "printf '%s %d\\n' \"$__orvane_end\" \"$__orvane_status\" >&2\n"
      "exit \"$__orvane_status\"",
      names);
}

}  // namespace

std::optional<InstallLogin> install_login(const RemoteConfig& cfg) {
  if (!cfg.auth_username || !cfg.auth_password) return std::nullopt;
  const std::string_view user = ssh::trim_unicode(*cfg.auth_username);
  if (user.empty() || cfg.auth_password->empty()) return std::nullopt;
  // Without a hash the whole login is dropped, so user and password are never passed on without
  // it.
  auto hash = compute_auth_hash(cfg);
  if (!hash) return std::nullopt;
  return InstallLogin{std::string(user), *cfg.auth_password, std::move(*hash)};
}

std::vector<std::string> install_secret_values(std::string_view desktop_token,
                                               const std::optional<InstallLogin>& login) {
  std::vector<std::string> values{std::string(desktop_token)};
  if (login) {
    values.push_back(login->password);
    values.push_back(login->hash);
  }
  return values;
}

std::expected<InstallInvocation, DesktopError> build_install_command(const InstallCommand& values) {
  using ssh::shell_quote;
  std::string command = fmt::format(
      "ORVANE_DEV_INSTALL_ROOT={} ORVANE_DEV_PORT={} ORVANE_DEV_HOST=127.0.0.1 ORVANE_DEV_RESTART=1 "
      "ORVANE_AUTH_COOKIE_SAMESITE=lax ORVANE_DEV_DESKTOP_RUNTIME_MARKER={}",
      shell_quote(ssh::trim_unicode(values.install_root)), values.port, shell_quote(texts::kDesktopRuntimeMarker));
  if (values.split) {
    command += fmt::format(" ORVANE_DEV_RUNTIME_ROOT={} ORVANE_DEV_APP_SHA={} ORVANE_DEV_RUNTIME_SHA={} "
                           "ORVANE_DEV_REQUIREMENTS_SHA={}",
                           shell_quote(values.split->runtime_root), shell_quote(values.split->app_sha),
                           shell_quote(values.split->runtime_sha), shell_quote(values.split->requirements_sha));
  }

  // These views point into `values`, which must outlive the loop below; a temporary string here
  // would dangle.
  std::vector<std::pair<std::string_view, std::string_view>> secrets = {
      {"ORVANE_DESKTOP_TOKEN", values.desktop_token}};
  if (values.login) {
    secrets.emplace_back("ORVANE_AUTH_USER", values.login->user);
    secrets.emplace_back("ORVANE_AUTH_PASSWORD", values.login->password);
    secrets.emplace_back("ORVANE_DEV_AUTH_HASH", values.login->hash);
  }
  InstallInvocation out;
  std::vector<std::string_view> names;
  for (const auto& [name, value] : secrets) {
    // A NUL inside a value would end it early and shift each later value onto the wrong name.
    if (value.find('\0') != std::string_view::npos) {
      return std::unexpected(DesktopError::message(texts::kInstallValueHasNul + std::string(name)));
    }
    names.push_back(name);
    out.secrets += value;
    out.secrets.push_back('\0');
  }
  out.redacted = install_secret_values(values.desktop_token, values.login);
  // The path after `bash -c <wrapper>` becomes the wrapper's $0. The assignments in front apply to
  // the wrapper, and the script inherits them.
  out.command = fmt::format("{} bash -c {} {}/orvane_dev/scripts/install_remote.sh", command,
                            shell_quote(wrapper_script(names)), shell_quote(values.script_dir));
  return out;
}

std::string make_install_nonce() {
  std::array<unsigned char, 16> bytes{};
  // When OpenSSL yields no bytes, each one is taken from the low eight bits of a
  // std::random_device draw.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::random_device rd;
    for (auto& b : bytes) b = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: byte 0x3f becomes "3f", so 16 bytes give 32 digits.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::string install_input_with_nonce(std::string_view nonce, std::string_view secrets) {
  std::string input(nonce);
  input.push_back('\0');
  input += secrets;
  return input;
}

}  // namespace orvane::launch
