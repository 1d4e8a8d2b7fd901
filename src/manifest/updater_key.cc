/*
 * Looks the key up afresh on each call; a variable set to nothing counts as unset.
 */
#include "manifest/updater_key.h"

#include <cstdlib>

namespace orvane {

std::string updater_public_key() {
  const char* v = std::getenv("ORVANE_DEV_UPDATER_PUBKEY");
  if (v != nullptr && *v != '\0') return v;
  return kDefaultUpdaterPublicKey;
}

}  // namespace orvane
