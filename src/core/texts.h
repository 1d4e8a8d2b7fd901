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

inline constexpr char kSecretPlatformFailure[] = "Platform secure storage failure: ";
inline constexpr char kSecretNoAccess[] = "Couldn't access platform secure storage: ";
inline constexpr char kSecretNotUtf8[] = "Data is not UTF-8 encoded";

}  // namespace orvane::texts
