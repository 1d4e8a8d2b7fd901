#pragma once
// The secret commands: a small store of texts in the desktop's credential
// store (the Secret Service, through libsecret), addressed by the bundle
// identifier as service and the caller's key as account. Nothing is logged
// or cached. Errors are plain texts.
#include <expected>
#include <optional>
#include <string>

namespace orvane {

std::expected<std::optional<std::string>, std::string> secret_get(const std::string& key);
std::expected<void, std::string> secret_set(const std::string& key, const std::string& value);
// Deleting a key that has no entry succeeds.
std::expected<void, std::string> secret_del(const std::string& key);

}  // namespace orvane
