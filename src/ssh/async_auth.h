#pragma once
// Authentication of the asynchronous SSH stack: the profile's key files, then
// its password.
#include <libssh/libssh.h>

#include <expected>
#include <memory>
#include <string>

#include "core/desktop_error.h"
#include "core/remote_config.h"
#include "ssh/async_session.h"

namespace orvane::ssh {

struct SshKeyDeleter {
  void operator()(ssh_key key) const { ssh_key_free(key); }
};
using SshKeyPtr = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyDeleter>;

enum class KeyDecodeFailure {
  kNeedsPassphrase,  // encrypted, and no passphrase was given
  kWrongPassphrase,  // encrypted, and the passphrase does not open it
  kUnsupported,      // not a private key format the decoder reads
};

// Decodes the text of a private key file (OpenSSH or PEM format). `passphrase`
// may be null; the decoder never prompts for one. Pure; any thread.
std::expected<SshKeyPtr, KeyDecodeFailure> decode_private_key(const std::string& text, const char* passphrase);

// The decoder's text for a failure.
const char* key_decode_failure_text(KeyDecodeFailure failure);

// Authenticates `conn`, whose handshake is complete, for `cfg`:
//  - user name from resolve_ssh_username, password from `password` trimmed of
//    Unicode white space (empty counts as none), keys from identity_files_for;
//  - no key and no password: the message texts::kNoKeyNoPassword;
//  - each key file in order, read afresh for each passphrase candidate: first
//    without a passphrase, then with the password, but the second candidate
//    only when the key turned out to be encrypted, so no key is ever offered
//    to the server twice (servers count every offer against MaxAuthTries);
//  - then the password;
//  - when nothing succeeded: "SSH 认证失败：" + the recorded texts joined with
//    "；". An RSA key met after the session has ended stops everything with
//    the asynchronous-SSH error of the connection.
// Runs on the calling thread; libssh calls go through conn.call().
std::expected<void, DesktopError> authenticate_async(AsyncSshConnection& conn, const RemoteConfig& cfg);

}  // namespace orvane::ssh
