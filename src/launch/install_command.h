#pragma once
// The command that runs a service package's install script on a remote
// machine, orvane_dev/scripts/install_remote.sh, with its environment.
//
// The script's secrets (the desktop token and the web login: user, password
// and login hash) never stand on the command line, where every user of the
// machine could read them in the process list. The command runs a small bash
// wrapper that reads them from its standard input (NUL-terminated), exports
// them and runs `bash <script>`; the script's environment is the same as if
// they had been assigned in front of it. The other values are assigned in
// front of the wrapper, as the command line shows them.
//
// The wrapper's input begins with a fresh per-run nonce (see
// install_input_with_nonce). When the script has ended, the wrapper writes
// "<nonce> <exit status>\n" on standard output and on standard error: that
// tells the end of the script from the end of its output, which a service
// that keeps the script's streams open would otherwise postpone forever.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_error.h"
#include "core/remote_config.h"

namespace orvane::launch {

// ORVANE_AUTH_USER, ORVANE_AUTH_PASSWORD and ORVANE_DEV_AUTH_HASH.
struct InstallLogin {
  std::string user;  // trimmed
  std::string password;
  std::string hash;
};

// The web login of `cfg` when it has one: authUsername not blank after
// trimming and authPassword not empty.
std::optional<InstallLogin> install_login(const RemoteConfig& cfg);

// The four variables of the split form.
struct SplitInstallValues {
  std::string runtime_root;
  std::string app_sha;
  std::string runtime_sha;
  std::string requirements_sha;  // empty when the app manifest has none
};

struct InstallCommand {
  std::string install_root;  // trimmed on use; a trailing "/" is kept
  uint16_t port = 0;
  std::string desktop_token;
  std::optional<SplitInstallValues> split;
  std::optional<InstallLogin> login;
  // The remote folder that holds orvane_dev/.
  std::string script_dir;
};

struct InstallInvocation {
  // The exec request: public values and the wrapper; no secret.
  std::string command;
  // The secret values, each followed by one NUL byte, in the wrapper's order
  // (ORVANE_DESKTOP_TOKEN, then the login's three when present).
  std::string secrets;
  // What no text of the run may show (install_secret_values).
  std::vector<std::string> redacted;
};

// The values an install run hands the script that its output must never
// show: the desktop token, and with a web login its password and login hash
// (a hash of the password without salt, as good as the password to whoever
// tries passwords against it). The user name is no secret.
std::vector<std::string> install_secret_values(std::string_view desktop_token,
                                               const std::optional<InstallLogin>& login);

// Builds the command. Fails with texts::kInstallValueHasNul and the name of
// the variable when a secret holds a NUL byte (no environment can carry it).
std::expected<InstallInvocation, DesktopError> build_install_command(const InstallCommand& values);

// A fresh nonce for one run: 32 random lower-case hex digits.
std::string make_install_nonce();

// What the run writes to the wrapper's standard input.
std::string install_input_with_nonce(std::string_view nonce, std::string_view secrets);

}  // namespace orvane::launch
