#include "platform/inherited_children.h"

#include <glib.h>
#include <unistd.h>

#include "util/child_processes.h"

namespace orvane::platform {

void reap_inherited_children() {
  // Each watch waits for its own process id only, never for any child: a
  // wait for any child would take the statuses that others wait for.
  for (const pid_t pid : child_processes(::getpid())) {
    g_child_watch_add(pid, [](GPid, gint, gpointer) {}, nullptr);
  }
}

}  // namespace orvane::platform
