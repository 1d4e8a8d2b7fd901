#pragma once
// The commands of the web service sync.
#include "core/command.h"

namespace orvane::sync {

// Adds sync_orvane_ssh_profiles (asynchronous; arguments baseUrl, profiles;
// answers an SshProfileSyncSummary). Its run goes on a thread of the state's
// ThreadRegistry, so a shutdown ends it within about a second.
void register_commands(CommandTable& table);

}  // namespace orvane::sync
