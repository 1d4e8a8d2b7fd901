#pragma once
// DesktopState: the one shared state of the running program, created empty at
// start and alive until its threads are shut down (Workers). Each field has its own lock; a lock
// whose holder failed mid-update reports itself with the field's text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/poison_lock.h"
#include "core/texts.h"
#include "core/tunnel_entry.h"
#include "core/workers.h"

namespace orvane {

// Defined by the SSH terminal code: the queue and stop flag of one terminal.
struct SshTerminalHandle;

struct DesktopState {
  // At most one running local service proxy.
  PoisonLock<std::optional<TunnelEntry>> service_proxy{texts::kProxyLockPoisoned};
  // Running tunnels by local port.
  PoisonLock<std::unordered_map<uint16_t, TunnelEntry>> tunnels{texts::kTunnelsLockPoisoned};
  // Running SSH terminals by terminal id.
  PoisonLock<std::unordered_map<std::string, std::shared_ptr<SshTerminalHandle>>> ssh_terminals{
      texts::kTerminalsLockPoisoned};

  // The threads that use the fields above. Declared last so that it is
  // destroyed first: its threads are stopped and joined before the maps go.
  Workers workers;
};

}  // namespace orvane
