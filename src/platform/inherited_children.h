#pragma once
// Children a program is born with. A program that replaces itself with exec
// (the restart after an update) keeps its process id, and with it every child
// process it had: WebKit's network and web processes, which end as soon as
// the old program's sockets close. Nothing in the new program waits for them,
// so each would stay a zombie for the new program's whole life.

namespace orvane::platform {

// Reaps each child process that exists at the time of the call, as it ends,
// through GLib's child watch on that process id alone (the default main
// context, so once the main loop runs). Call it before the program starts a
// process of its own: every child found is then one it inherited, and the
// exit statuses of the children it starts later stay with whoever waits for
// them (GLib's own child watches, the local service's runner). Main thread.
void reap_inherited_children();

}  // namespace orvane::platform
