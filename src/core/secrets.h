#pragma once
// The secret commands: a small store of texts in the desktop's credential
// store (the Secret Service, through libsecret), addressed by the bundle
// identifier as service and the caller's key as account. Nothing is logged
// or cached. Errors are plain texts.
//
// Entries go into the default collection. While it is locked (only a
// password prompt could unlock it), a store, a delete and a read that finds
// no entry fail at once with texts::kSecretLocked; a store where there is no
// default collection (only a prompt could create one) with kSecretNoKeyring.
// None waits on a prompt that nobody may see.
//
// Each call blocks until the store answers, which a store that hangs may
// never do: a stop requested on `stop` cancels the call, which then fails at
// once with the store's cancellation text.
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

namespace orvane {

std::expected<std::optional<std::string>, std::string> secret_get(const std::string& key, std::stop_token stop = {});
std::expected<void, std::string> secret_set(const std::string& key, const std::string& value,
                                            std::stop_token stop = {});
// Deleting a key that has no entry succeeds.
std::expected<void, std::string> secret_del(const std::string& key, std::stop_token stop = {});

}  // namespace orvane
