#pragma once
// The host-key check of both SSH stacks against the user's OpenSSH
// known-hosts file, ~/.ssh/known_hosts, with "accept new" semantics: a host
// the file does not list is added and accepted; a listed host must present a
// listed key; a key marked @revoked for the host is never accepted.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::ssh {

// Checks the server's host key against ~/.ssh/known_hosts ($HOME of this
// process).
//   key_type: the SSH key type name ("ssh-ed25519", "ecdsa-sha2-nistp256",
//     "ssh-rsa", ...); when the blob names its own type, that name is used.
//   key_blob: the raw public key blob as the server sent it.
// A key that an @revoked line lists for the host (by any pattern, plain or
// hashed): the error texts::kHostKeyRevokedPrefix… naming the host, whatever
// other lines say; the file is left alone.
// Unknown host: the entry is appended ("[host]:port" form when port != 22,
// the plain host otherwise; ~/.ssh is created 0700 and the file 0600 when
// missing; the file is only ever appended to) and the call succeeds. Listed
// with the same key: success. Listed with a different key of the same type,
// or only with keys of other types: the error texts::kHostKeyChangedPrefix…
// naming the host. A file that exists but cannot be read, or a new entry that
// cannot be written: an error, the connection is refused.
// Reads plain and hashed (|1|salt|hash) host fields, comma lists, "*"/"?"
// wildcards and "!" negations; @revoked lines only refuse their key, and
// @cert-authority lines and comments are skipped. Safe from any thread (one
// process-wide lock, plus an advisory file lock while appending).
std::expected<void, std::string> check_known_host(std::string_view host, uint16_t port, std::string_view key_type,
                                                  std::span<const uint8_t> key_blob);

// The name under which known_hosts lists a host: the host in lower case,
// as "[host]:port" when the port is not 22.
std::string known_host_name(std::string_view host, uint16_t port);

enum class KnownHostStatus {
  kUnknown,   // no entry names the host
  kMatch,     // an entry names the host with this very key
  kMismatch,  // entries name the host, none with this key
  kRevoked,   // an @revoked line names the host with this very key
};

// Looks `host_name` (as known_host_name makes it) up in the text of a
// known_hosts file.
KnownHostStatus lookup_known_host(std::string_view file_text, std::string_view host_name, std::string_view key_type,
                                  std::span<const uint8_t> key_blob);

// The key types ~/.ssh/known_hosts lists for the host, in file order, without
// repeats; empty when the file lists none or cannot be read. A client offers
// these types first, so that a server with several host keys shows one that
// the file already holds.
std::vector<std::string> known_host_key_types(std::string_view host, uint16_t port);

// The same for the text of a known_hosts file and a name from known_host_name.
std::vector<std::string> known_host_key_types(std::string_view file_text, std::string_view host_name);

}  // namespace orvane::ssh
