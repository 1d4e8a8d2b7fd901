/*
 * Holds the messages that the updater's functions return as errors. Those ending in a space are
 * prefixes to which a detail is appended; the others stand alone.
 */
#pragma once
// Error texts of the self-updater (low-level, English).
namespace orvane::updater::texts {

inline constexpr char kBadPublicKey[] = "invalid updater public key: ";
inline constexpr char kBadSignature[] = "invalid update signature: ";
inline constexpr char kKeyIdMismatch[] = "the update is signed with another key than the configured one";
inline constexpr char kSignatureMismatch[] = "the update's signature does not match its content";
inline constexpr char kGlobalSignatureMismatch[] = "the update signature's trusted comment is not signed by the key";
// Covers both settings without an endpoint array and an empty list.
inline constexpr char kNoEndpoints[] = "no update endpoints configured";
inline constexpr char kInsecureTransport[] = "plain http update addresses are not allowed: ";
inline constexpr char kBadManifest[] = "invalid update manifest: ";
// Followed by the result of platform_key, such as linux-x86_64.
inline constexpr char kNoPlatform[] = "the update manifest has no entry for platform ";
inline constexpr char kDownloadFailed[] = "update download failed: ";
inline constexpr char kInstallFailed[] = "update install failed: ";

}  // namespace orvane::updater::texts
