#include "ssh/blocking_auth.h"

#include <optional>
#include <string>
#include <vector>

#include "ssh/keys.h"
#include "ssh/session_core.h"
#include "ssh/text_util.h"
#include "ssh/texts.h"

namespace orvane::ssh::detail {
namespace {

std::string join_attempts(const std::vector<std::string>& errors) {
  std::string out;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += texts::kAttemptSeparator;
    out += errors[i];
  }
  return out;
}

// An empty passphrase rather than none: with none, OpenSSL would ask for one
// on the controlling terminal when it meets an encrypted PEM key.
constexpr char kNoPassphrase[] = "";

// True when a login step ended because nothing came from the server for the
// I/O time-out: the server did not refuse anything, so no other key and no
// password can help, and each further try would wait as long again.
bool server_silent(int rc) { return rc == LIBSSH2_ERROR_TIMEOUT || rc == LIBSSH2_ERROR_SOCKET_TIMEOUT; }

DesktopError silent_server_error(BlockingSshSession& session) {
  session.mark_broken();
  return server_stopped_answering(session, texts::kWaitLogin, true);
}

}  // namespace

std::expected<void, DesktopError> authenticate(BlockingSshSession& session, const RemoteConfig& cfg) {
  LIBSSH2_SESSION* s = session.raw();
  const std::string& user = cfg.username;
  // A password of blanks counts as none; otherwise it is sent as typed.
  std::optional<std::string> password;
  if (cfg.password && !trim_unicode(*cfg.password).empty()) password = cfg.password;
  const std::vector<std::filesystem::path> keys = identity_files_for(cfg);

  if (keys.empty() && !password) return std::unexpected(DesktopError::message(texts::kNoKeyNoPassword));

  const auto user_len = static_cast<unsigned int>(user.size());
  std::vector<std::string> errors;
  for (const auto& key : keys) {
    const int rc =
        libssh2_userauth_publickey_fromfile_ex(s, user.c_str(), user_len, nullptr, key.c_str(), kNoPassphrase);
    if (server_silent(rc)) return std::unexpected(silent_server_error(session));
    if (rc != 0) errors.push_back(texts::kKeyLoginFailed + session_error_text(s, rc));
    // The password doubles as the passphrase only for a key that could not be
    // read without one. A key the server refused is not offered again: every
    // offer counts against the server's MaxAuthTries, and with a few default
    // keys a second round would get the connection closed before the
    // password is ever tried.
    if (rc == LIBSSH2_ERROR_FILE && password && libssh2_userauth_authenticated(s) == 0) {
      const int rc2 = libssh2_userauth_publickey_fromfile_ex(s, user.c_str(), user_len, nullptr, key.c_str(),
                                                             password->c_str());
      if (server_silent(rc2)) return std::unexpected(silent_server_error(session));
      if (rc2 != 0) errors.push_back(texts::kKeyPassphraseLoginFailed + session_error_text(s, rc2));
    }
    if (libssh2_userauth_authenticated(s) != 0) break;
  }

  if (libssh2_userauth_authenticated(s) == 0 && password) {
    const int rc = libssh2_userauth_password_ex(s, user.c_str(), user_len, password->c_str(),
                                                static_cast<unsigned int>(password->size()), nullptr);
    if (server_silent(rc)) return std::unexpected(silent_server_error(session));
    if (rc != 0) errors.push_back(texts::kPasswordLoginFailed + session_error_text(s, rc));
  }

  if (libssh2_userauth_authenticated(s) != 0) return {};
  if (!keys.empty() && !password) return std::unexpected(DesktopError::message(texts::kKeysTriedNeedPassword));
  if (!errors.empty()) {
    return std::unexpected(DesktopError::message(texts::kAuthFailedPrefix + join_attempts(errors)));
  }
  return std::unexpected(DesktopError::message(texts::kAuthFailedCheckConfig));
}

}  // namespace orvane::ssh::detail
