#pragma once
// The SSH host list sync (src/sync) as the launch commands reach it: the
// background run that connect_and_launch starts after a connect, and the
// LocalProfileSync that connect_local_service runs inside its call.
#include "launch/local_service_commands.h"

namespace orvane::launch {

// The sync of connect_local_service: `check` reads the `profiles` argument
// as a list of DesktopSshProfile (the reader's error text rejects the call);
// `push` reads it the same way and runs push_ssh_profiles_to_service on the
// calling thread, answering its counts or its error.
LocalProfileSync local_service_profile_sync();

}  // namespace orvane::launch
