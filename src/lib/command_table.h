#pragma once
#include "core/command.h"

namespace orvane {

// Every command of the program. Each subsystem registers its own.
CommandTable build_command_table();

}  // namespace orvane
