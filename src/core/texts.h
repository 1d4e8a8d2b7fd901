#pragma once
// The texts of the desktop core that callers and tests quote exactly.

namespace orvane::texts {

inline constexpr char kBundleIdentifier[] = "com.kelvasori.orvanedev";
inline constexpr char kDesktopLogName[] = "desktop.log";
inline constexpr char kDesktopTokenName[] = "desktop-token";
inline constexpr char kConfigName[] = "config.json";

inline constexpr char kProxyLockPoisoned[] = "desktop service proxy state lock poisoned";
inline constexpr char kTunnelsLockPoisoned[] = "desktop tunnels state lock poisoned";
inline constexpr char kTerminalsLockPoisoned[] = "desktop ssh terminal state lock poisoned";

inline constexpr char kRedacted[] = "<redacted>";

inline constexpr char kNotUtf8[] = "stream did not contain valid UTF-8";
inline constexpr char kSerializeConfigFailed[] = "failed to serialize config: ";
// config.json that does not load as a saved connection: why (the parser's
// text); why and the path a save keeps it under before it writes.
inline constexpr char kLogConfigUnreadable[] =
    "config.json does not read as a saved connection ({}): a save keeps it as config.json.unreadable-<time>";
inline constexpr char kLogConfigKeptAside[] = "config.json does not read as a saved connection ({}): kept as {}";

inline constexpr char kSecretPlatformFailure[] = "Platform secure storage failure: ";
inline constexpr char kSecretNoAccess[] = "Couldn't access platform secure storage: ";
inline constexpr char kSecretNotUtf8[] = "Data is not UTF-8 encoded";
// A call that only a password prompt could let through: the keyring daemon
// shows it on the session's display, where nobody may see it (run.sh's own
// private session), so the call fails at once instead of waiting for it.
inline constexpr char kSecretLocked[] =
    "Platform secure storage failure: the keyring is locked, and only a password prompt could unlock it; "
    "passwords are not kept while it stays locked";
inline constexpr char kSecretNoKeyring[] =
    "Platform secure storage failure: there is no default keyring, and only a password prompt could create one; "
    "passwords are not kept until there is one";

}  // namespace orvane::texts
