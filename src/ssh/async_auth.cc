#include "ssh/async_auth.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <vector>

#include "core/texts.h"
#include "ssh/async_texts.h"
#include "ssh/keys.h"
#include "ssh/text_util.h"
#include "ssh/texts.h"
#include "util/file_read.h"
#include "util/utf8.h"

namespace orvane::ssh {
namespace {

// Answers the decoder's request for a passphrase with a refusal and notes
// that it asked: the key is encrypted.
int refuse_passphrase(const char* /*prompt*/, char* /*buf*/, size_t /*len*/, int /*echo*/, int /*verify*/,
                      void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

// The whole key file as UTF-8 text, or the read error's text.
std::expected<std::string, std::string> read_key_file(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) return std::unexpected(os_error_text(text.error()));
  if (!is_valid_utf8(*text)) return std::unexpected(std::string(orvane::texts::kNotUtf8));
  return std::move(*text);
}

std::string join_records(const std::vector<std::string>& records) {
  std::string out = texts::kAuthFailedPrefix;
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += texts::kAttemptSeparator;
    out += records[i];
  }
  return out;
}

enum class Offer { kAccepted, kRejected, kFailed };

struct OfferResult {
  Offer outcome;
  std::string error;  // kFailed: the client's text
};

// What one authentication attempt's return code means for the next step.
OfferResult offer_result(AsyncSshConnection& conn, int rc) {
  switch (rc) {
    case SSH_AUTH_SUCCESS:
      return OfferResult{Offer::kAccepted, {}};
    case SSH_AUTH_DENIED:
    case SSH_AUTH_PARTIAL:
      return OfferResult{Offer::kRejected, {}};
    default:
      return OfferResult{Offer::kFailed, conn.error_text()};
  }
}

OfferResult offer_key(AsyncSshConnection& conn, const std::string& user, ssh_key key) {
  return conn.call([&](ssh_session s) { return offer_result(conn, ssh_userauth_publickey(s, user.c_str(), key)); });
}

OfferResult offer_password(AsyncSshConnection& conn, const std::string& user, const std::string& password) {
  return conn.call(
      [&](ssh_session s) { return offer_result(conn, ssh_userauth_password(s, user.c_str(), password.c_str())); });
}

// The connection's own end when an offer failed because the connection
// ended (the watchdog found the server silent, or it went away): the server
// refused nothing, so the failure is the connection's, not the login's, and
// no further offer can go through.
std::optional<DesktopError> connection_end(const AsyncSshConnection& conn, const OfferResult& offer) {
  if (offer.outcome != Offer::kFailed || !conn.ended()) return std::nullopt;
  std::string reason = conn.end_reason();
  if (reason.empty()) reason = offer.error;
  return DesktopError::async_ssh(std::move(reason));
}

}  // namespace

std::expected<SshKeyPtr, KeyDecodeFailure> decode_private_key(const std::string& text, const char* passphrase) {
  bool asked = false;
  ssh_key key = nullptr;
  // Without a passphrase the callback must be given: otherwise the PEM reader
  // falls back to prompting on the terminal.
  const int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase, passphrase == nullptr ? refuse_passphrase : nullptr,
                                               &asked, &key);
  if (rc == SSH_OK && key != nullptr) return SshKeyPtr(key);
  if (key != nullptr) ssh_key_free(key);
  if (asked) return std::unexpected(KeyDecodeFailure::kNeedsPassphrase);
  return std::unexpected(passphrase != nullptr ? KeyDecodeFailure::kWrongPassphrase : KeyDecodeFailure::kUnsupported);
}

const char* key_decode_failure_text(KeyDecodeFailure failure) {
  switch (failure) {
    case KeyDecodeFailure::kNeedsPassphrase:
      return async_texts::kKeyEncrypted;
    case KeyDecodeFailure::kWrongPassphrase:
      return async_texts::kKeyWrongPassphrase;
    case KeyDecodeFailure::kUnsupported:
      break;
  }
  return async_texts::kKeyUnsupported;
}

std::expected<void, DesktopError> authenticate_async(AsyncSshConnection& conn, const RemoteConfig& cfg) {
  const std::string user = resolve_ssh_username(cfg);
  std::optional<std::string> password;
  if (cfg.password) {
    const std::string_view trimmed = trim_unicode(*cfg.password);
    if (!trimmed.empty()) password = std::string(trimmed);
  }
  const std::vector<std::filesystem::path> keys = identity_files_for(cfg);
  if (keys.empty() && !password) return std::unexpected(DesktopError::message(texts::kNoKeyNoPassword));

  std::vector<std::string> records;
  for (const auto& path : keys) {
    const std::string shown = path.string();
    // The password is a passphrase candidate only for a key that could not be
    // opened without one; an unencrypted key is offered exactly once.
    bool encrypted = false;
    for (const bool with_password : {false, true}) {
      if (with_password && !(encrypted && password)) break;
      auto text = read_key_file(path);
      if (!text) {
        records.push_back(async_texts::kReadKeyPrefix + shown + async_texts::kReadKeyInfix + text.error());
        break;
      }
      auto key = decode_private_key(*text, with_password ? password->c_str() : nullptr);
      if (!key) {
        if (key.error() == KeyDecodeFailure::kNeedsPassphrase) encrypted = true;
        records.push_back(std::string(with_password ? async_texts::kLabelPassword : async_texts::kLabelNoPassphrase) +
                          async_texts::kDecodeFailedInfix + shown + async_texts::kFullWidthColon +
                          key_decode_failure_text(key.error()));
        continue;
      }
      if (ssh_key_type(key->get()) == SSH_KEYTYPE_RSA) {
        // libssh picks the RSA signature hash from the server's server-sig-algs
        // (rsa-sha2-512, else rsa-sha2-256, else ssh-rsa); it can only do so on
        // a live session, and a dead one ends the whole attempt.
        const auto gone = conn.call([&](ssh_session s) -> std::optional<std::string> {
          if (ssh_is_connected(s) == 0) return conn.error_text();
          return std::nullopt;
        });
        if (gone) return std::unexpected(DesktopError::async_ssh(*gone));
      }
      const OfferResult offer = offer_key(conn, user, key->get());
      if (offer.outcome == Offer::kAccepted) return {};
      if (auto gone = connection_end(conn, offer)) return std::unexpected(std::move(*gone));
      if (offer.outcome == Offer::kRejected) {
        records.push_back(texts::kKeyLoginFailed + shown);
      } else {
        records.push_back(async_texts::kKeyLoginErrorPrefix + shown + async_texts::kFullWidthColon + offer.error);
      }
    }
  }

  if (password) {
    const OfferResult offer = offer_password(conn, user, *password);
    if (offer.outcome == Offer::kAccepted) return {};
    if (auto gone = connection_end(conn, offer)) return std::unexpected(std::move(*gone));
    if (offer.outcome == Offer::kRejected) {
      records.push_back(async_texts::kPasswordRejected);
    } else {
      records.push_back(async_texts::kPasswordErrorPrefix + offer.error);
    }
  }
  return std::unexpected(DesktopError::message(join_records(records)));
}

}  // namespace orvane::ssh
