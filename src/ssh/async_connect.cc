#include "ssh/async_connect.h"

#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ssh/async_auth.h"
#include "ssh/async_tcp.h"
#include "ssh/async_texts.h"
#include "ssh/first_contact.h"
#include "ssh/host_key_order.h"
#include "ssh/keys.h"
#include "ssh/known_hosts.h"
#include "util/base64.h"

namespace orvane::ssh {
namespace {

// libssh's own waits (handshake, channel requests, reads) get no practical
// limit, about 23 days; the connection's keepalive watchdog bounds them
// instead, so a slow but live server is never cut off while a dead one is.
constexpr long kNoLibraryTimeoutSeconds = 2'000'000;
constexpr uint64_t kRekeyAfterBytes = uint64_t{1} << 30;
constexpr uint32_t kRekeyAfterSeconds = 3600;

// Two settings libssh (0.11) fixes itself and offers no option for:
// - Channel window: every session channel, exec and SFTP alike, is opened
//   with a 2 MiB (64 x 32 KiB) window and 32 KiB packets, and the window is
//   topped back up to 2 MiB as data is consumed. That is the size we want.
// - Diffie-Hellman group exchange: the client asks for 2048 bits minimum,
//   2048 preferred and 8192 maximum and accepts any group in that range, so a
//   server without Curve25519 may settle on a 2048-bit group.

// Preferences offered to the server, best first. libssh keeps the names it
// implements and drops the others (it has no ML-KEM hybrid and no fixed DH
// groups 15 and 17); it appends the extension-negotiation and strict-kex
// markers itself.
constexpr char kKeyExchange[] =
    "mlkem768x25519-sha256,curve25519-sha256,curve25519-sha256@libssh.org,"
    "diffie-hellman-group-exchange-sha256,diffie-hellman-group18-sha512,diffie-hellman-group17-sha512,"
    "diffie-hellman-group16-sha512,diffie-hellman-group15-sha512,diffie-hellman-group14-sha256";
// The signature algorithms our own keys may use: ssh-rsa stays last so an
// RSA key can still sign for a server that announces no server-sig-algs.
constexpr char kPublicKeyTypes[] =
    "ssh-ed25519,ecdsa-sha2-nistp256,ecdsa-sha2-nistp384,ecdsa-sha2-nistp521,rsa-sha2-512,rsa-sha2-256,ssh-rsa";
constexpr char kCiphers[] =
    "chacha20-poly1305@openssh.com,aes256-gcm@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";
constexpr char kMacs[] =
    "hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com,hmac-sha2-512,hmac-sha2-256";
constexpr char kCompression[] = "none,zlib,zlib@openssh.com";

void init_libssh_once() {
  // A statically linked libssh must be initialised explicitly.
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

std::string session_error(ssh_session s) {
  const char* text = ssh_get_error(s);
  return text != nullptr && *text != '\0' ? std::string(text) : std::string(async_texts::kConnectionClosed);
}

// A libssh session with this program's settings, not yet connected. Nothing
// is read from the user's OpenSSH configuration.
std::expected<ssh_session, std::string> new_session(const RemoteConfig& cfg) {
  ssh_session s = ssh_new();
  if (s == nullptr) return std::unexpected(std::string("out of memory"));
  bool ok = true;
  auto set = [&](ssh_options_e option, const void* value) {
    if (ok && ssh_options_set(s, option, value) < 0) ok = false;
  };
  const bool process_config = false;
  set(SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  // The host name only lets libssh prefer the key types known_hosts already
  // lists for it; the socket is connected by us. A name libssh cannot parse
  // just loses that preference.
  (void)ssh_options_set(s, SSH_OPTIONS_HOST, cfg.host.c_str());
  const int port = cfg.port;
  if (port > 0) (void)ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  if (const auto home = local_home_dir()) {
    const std::string ssh_dir = (*home / ".ssh").string();
    const std::string known_hosts = (*home / ".ssh" / "known_hosts").string();
    set(SSH_OPTIONS_SSH_DIR, ssh_dir.c_str());
    set(SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str());
  }
  const std::string user = resolve_ssh_username(cfg);
  set(SSH_OPTIONS_USER, user.c_str());
  const long timeout = kNoLibraryTimeoutSeconds;
  set(SSH_OPTIONS_TIMEOUT, &timeout);
  set(SSH_OPTIONS_KEY_EXCHANGE, kKeyExchange);
  set(SSH_OPTIONS_HOSTKEYS, kHostKeyAlgorithms);
  set(SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kPublicKeyTypes);
  set(SSH_OPTIONS_CIPHERS_C_S, kCiphers);
  set(SSH_OPTIONS_CIPHERS_S_C, kCiphers);
  set(SSH_OPTIONS_HMAC_C_S, kMacs);
  set(SSH_OPTIONS_HMAC_S_C, kMacs);
  set(SSH_OPTIONS_COMPRESSION_C_S, kCompression);
  set(SSH_OPTIONS_COMPRESSION_S_C, kCompression);
  const uint64_t rekey_bytes = kRekeyAfterBytes;
  const uint32_t rekey_seconds = kRekeyAfterSeconds;
  set(SSH_OPTIONS_REKEY_DATA, &rekey_bytes);
  set(SSH_OPTIONS_REKEY_TIME, &rekey_seconds);
  if (!ok) {
    std::string text = session_error(s);
    ssh_free(s);
    return std::unexpected(std::move(text));
  }
  return s;
}

struct HostKey {
  std::string type;
  std::vector<uint8_t> blob;
};

std::expected<HostKey, std::string> server_host_key(AsyncSshConnection& conn) {
  return conn.call([&](ssh_session s) -> std::expected<HostKey, std::string> {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) != SSH_OK || key == nullptr) return std::unexpected(conn.error_text());
    HostKey out;
    out.type = ssh_key_type_to_char(ssh_key_type(key));
    // libssh exports the wire blob only as base64 (the known_hosts field).
    char* b64 = nullptr;
    const int rc = ssh_pki_export_pubkey_base64(key, &b64);
    ssh_key_free(key);
    if (rc != SSH_OK || b64 == nullptr) return std::unexpected(conn.error_text());
    auto blob = base64_decode(b64);
    ssh_string_free_char(b64);
    if (!blob) return std::unexpected(blob.error());
    out.blob = std::move(*blob);
    return out;
  });
}

}  // namespace

std::expected<AsyncSshHandle, DesktopError> connect_ssh(const RemoteConfig& cfg, std::stop_token stop) {
  return connect_ssh_with(cfg, AsyncSshTimings{}, std::move(stop));
}

std::expected<AsyncSshHandle, DesktopError> connect_ssh_with(const RemoteConfig& cfg, const AsyncSshTimings& timings,
                                                             std::stop_token stop) {
  init_libssh_once();
  auto fd = tcp_connect(cfg.host, cfg.port, stop);
  if (!fd) return std::unexpected(DesktopError::async_ssh(fd.error()));
  // libssh asks for the key types known_hosts lists for the host, so a host
  // met for the first time waits for any other connection of ours that is
  // meeting it (ssh/first_contact.h) until that one has recorded its key.
  // It waits before the connection is started: the connection's watchdog
  // would count the wait as the server's silence.
  auto first_contact = await_first_contact(cfg.host, cfg.port, timings.keepalive_interval, stop);
  if (!first_contact) {
    ::close(*fd);
    return std::unexpected(DesktopError::async_ssh(async_texts::kCancelled));
  }
  auto session = new_session(cfg);
  if (!session) {
    ::close(*fd);
    return std::unexpected(DesktopError::async_ssh(session.error()));
  }
  auto started = AsyncSshConnection::start(*session, *fd, timings);
  if (!started) return std::unexpected(DesktopError::async_ssh(started.error()));
  AsyncSshHandle conn = std::move(*started);
  // A caller that gives up closes the socket: whatever step is waiting on
  // the server returns at once and the handle is dropped below.
  std::stop_callback on_stop(stop, [raw = conn.get()] { raw->shut_down(async_texts::kCancelled); });
  auto failed = [&](DesktopError e) -> std::expected<AsyncSshHandle, DesktopError> {
    if (stop.stop_requested()) e = DesktopError::async_ssh(async_texts::kCancelled);
    return std::unexpected(std::move(e));
  };

  if (auto hs = conn->handshake(); !hs) {
    if (conn->answered_not_ssh()) return failed(DesktopError::async_ssh(not_ssh_server_text(cfg.host, cfg.port)));
    return failed(DesktopError::async_ssh(hs.error()));
  }
  auto key = server_host_key(*conn);
  if (!key) return failed(DesktopError::async_ssh(key.error()));
  if (auto known = check_known_host(cfg.host, cfg.port, key->type, key->blob); !known) {
    return failed(DesktopError::async_ssh(known.error()));
  }
  first_contact->release();
  if (auto auth = authenticate_async(*conn, cfg); !auth) return failed(auth.error());
  if (stop.stop_requested()) return failed(DesktopError::async_ssh(async_texts::kCancelled));
  return conn;
}

}  // namespace orvane::ssh
