#include "core/secrets.h"

#include <libsecret/secret.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "core/texts.h"
#include "util/utf8.h"

namespace orvane {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.kelvasori.orvanedev.Secret",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Errors of the D-Bus transport mean the store could not be reached at all;
// everything else is a failure of the store itself.
std::string error_text(GError* error) {
  std::string msg = error && error->message ? error->message : "unknown error";
  const bool unreachable = error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
  g_clear_error(&error);
  return (unreachable ? texts::kSecretNoAccess : texts::kSecretPlatformFailure) + msg;
}

// libsecret takes C strings, so an embedded NUL would silently address
// another account.
std::optional<std::string> check_attribute(const std::string& key) {
  if (key.find('\0') != std::string::npos) return std::string("Attribute account is invalid: contains a NUL character");
  return std::nullopt;
}

// A GCancellable for one call, cancelled when `stop` is requested (at once
// when it already was). Members go in reverse order, so the stop callback is
// removed before the cancellable is let go.
class CallCancel {
 public:
  explicit CallCancel(std::stop_token stop)
      : cancellable_(g_cancellable_new()), on_stop_(std::move(stop), Cancel{cancellable_.get()}) {}
  GCancellable* get() const { return cancellable_.get(); }

 private:
  struct Unref {
    void operator()(GCancellable* c) const { g_object_unref(c); }
  };
  struct Cancel {
    GCancellable* cancellable;
    void operator()() const { g_cancellable_cancel(cancellable); }
  };
  std::unique_ptr<GCancellable, Unref> cancellable_;
  std::stop_callback<Cancel> on_stop_;
};

// An unlock of a locked collection, or the creation of a missing default
// one, goes through a password prompt that the keyring daemon shows on the
// session's display. Where nobody can see it (a private session under a
// virtual X server) a call would wait for it until the store gives up, a
// minute and more later, with "Operation was cancelled". Entries go into the
// default collection; while it is locked the store shows none of its entries
// (a search finds nothing), so a read that finds nothing cannot tell a
// missing entry from a locked one, and a delete would leave a locked entry in
// place while answering success. So the calls look at the default
// collection's state, which needs no prompt, and fail at once with the reason
// where only a prompt could let them through.
enum class DefaultCollection { kUnlocked, kLocked, kMissing };

std::expected<DefaultCollection, std::string> default_collection(GCancellable* cancellable) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
  if (error) {
    if (service) g_object_unref(service);
    return std::unexpected(error_text(error));
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
  g_object_unref(service);
  if (error) {
    if (collection) g_object_unref(collection);
    return std::unexpected(error_text(error));
  }
  if (!collection) return DefaultCollection::kMissing;
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked ? DefaultCollection::kLocked : DefaultCollection::kUnlocked;
}

// The failure of a call that only a prompt could let through; `storing`: the
// call would also have to create a missing default collection.
std::optional<std::string> needs_prompt(GCancellable* cancellable, bool storing) {
  auto state = default_collection(cancellable);
  if (!state) return state.error();
  if (*state == DefaultCollection::kLocked) return std::string(texts::kSecretLocked);
  if (storing && *state == DefaultCollection::kMissing) return std::string(texts::kSecretNoKeyring);
  return std::nullopt;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> secret_get(const std::string& key, std::stop_token stop) {
  if (auto bad = check_attribute(key)) return std::unexpected(*bad);
  CallCancel cancel(std::move(stop));
  GError* error = nullptr;
  // The binary forms keep values with embedded NUL characters whole.
  SecretValue* value = secret_password_lookup_binary_sync(schema(), cancel.get(), &error, "service",
                                                          texts::kBundleIdentifier, "account", key.c_str(), nullptr);
  if (error) return std::unexpected(error_text(error));
  if (!value) {
    // Nothing found may only mean that the entry sits in a locked collection.
    if (auto why = needs_prompt(cancel.get(), false)) return std::unexpected(*why);
    return std::optional<std::string>{};
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string out(data, length);
  secret_value_unref(value);
  if (!is_valid_utf8(out)) {
    return std::unexpected(std::string(texts::kSecretNotUtf8));
  }
  return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> secret_set(const std::string& key, const std::string& value, std::stop_token stop) {
  if (auto bad = check_attribute(key)) return std::unexpected(*bad);
  CallCancel cancel(std::move(stop));
  if (auto why = needs_prompt(cancel.get(), true)) return std::unexpected(*why);
  GError* error = nullptr;
  const std::string label = std::string(texts::kBundleIdentifier) + " " + key;
  SecretValue* secret = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret, cancel.get(), &error,
                                    "service", texts::kBundleIdentifier, "account", key.c_str(), nullptr);
  secret_value_unref(secret);
  if (error) return std::unexpected(error_text(error));
  return {};
}

std::expected<void, std::string> secret_del(const std::string& key, std::stop_token stop) {
  if (auto bad = check_attribute(key)) return std::unexpected(*bad);
  CallCancel cancel(std::move(stop));
  if (auto why = needs_prompt(cancel.get(), false)) return std::unexpected(*why);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), cancel.get(), &error, "service", texts::kBundleIdentifier, "account",
                             key.c_str(), nullptr);
  if (error) return std::unexpected(error_text(error));
  return {};
}

}  // namespace orvane
