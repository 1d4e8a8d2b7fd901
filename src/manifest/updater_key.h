#pragma once
// The public key that every downloaded self-update must be signed with: the
// base64 text of a two-line minisign public-key file (a comment line naming
// the key id, then the key). It belongs to the release process, so it is a
// setting: $ORVANE_DEV_UPDATER_PUBKEY, else the compiled-in default.
#include <string>

namespace orvane {

// The compiled-in default. Its secret half is not part of the source tree;
// releases signed with another key need the environment setting.
inline constexpr char kDefaultUpdaterPublicKey[] =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQ0U4QjBCQjFENUVCRDUzQgpSV1E3MWV2VnNRdUx6bk9qUyt"
    "Sd0pSbG9WMTZMUDF3c2ozUEhWL2ZrTXErU290Q1YxQkIxLzAvZgo=";

std::string updater_public_key();

}  // namespace orvane
