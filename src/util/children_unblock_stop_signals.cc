// Every child process of the program starts with the stop signals
// (SIGTERM, SIGINT, SIGHUP) unblocked, whichever thread starts it.
//
// The program's worker threads block them (util/stop_signals.h), and a
// thread inherits the mask of the thread that creates it: GLib's pool
// threads, which a worker's first GLib task may create, block them too, and
// so does whatever such a thread starts. A process started with them
// blocked does not end on them (a WebKit process so started was seen). A
// blocked signal survives exec, so only the one who starts a child can clear
// it, and GLib and WebKit start theirs without asking us. So the program takes over the
// two ways a process is started here:
//   - posix_spawn and posix_spawnp (GLib's usual way, WebKit's processes
//     included, and the program's own): defined here, in the executable,
//     they are the ones every library calls; each takes the stop signals out
//     of the mask the child would get and calls the C library's own;
//   - fork (GLib's other way): a fork handler unblocks them in the child.
// Nothing else changes: other blocked signals stay blocked, and a signal
// ignored when the program started (nohup) stays ignored in its children.
//
// Linked into the desktop program's executable only (an object file, so
// that no linker can leave it out).
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>

#include "util/stop_signals.h"

namespace {

using SpawnFunction = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*,
                              char* const[], char* const[]);

SpawnFunction next_function(const char* name) {
  return reinterpret_cast<SpawnFunction>(::dlsym(RTLD_NEXT, name));
}

void remove_stop_signals(sigset_t& mask) {
  for (const int sig : orvane::kStopSignals) sigdelset(&mask, sig);
}

int spawn_with_stop_signals_unblocked(SpawnFunction next, pid_t* pid, const char* path,
                                      const posix_spawn_file_actions_t* actions, const posix_spawnattr_t* attr,
                                      char* const argv[], char* const envp[]) {
  if (next == nullptr) return ENOSYS;
  // The caller's attributes are its own (const): a copy gets the mask. The
  // C library's attribute object is a plain record, copied whole so that
  // every other setting (process group, signal defaults, scheduling) stays.
  posix_spawnattr_t own;
  if (attr != nullptr) {
    own = *attr;
  } else if (int rc = ::posix_spawnattr_init(&own); rc != 0) {
    return rc;
  }
  short flags = 0;
  ::posix_spawnattr_getflags(&own, &flags);
  sigset_t mask;
  if ((flags & POSIX_SPAWN_SETSIGMASK) != 0) {
    ::posix_spawnattr_getsigmask(&own, &mask);
  } else {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);  // what the child would inherit
  }
  remove_stop_signals(mask);
  int rc = ::posix_spawnattr_setsigmask(&own, &mask);
  if (rc == 0) rc = ::posix_spawnattr_setflags(&own, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK));
  if (rc == 0) rc = next(pid, path, actions, &own, argv, envp);
  if (attr == nullptr) ::posix_spawnattr_destroy(&own);
  return rc;
}

void unblock_in_forked_child() {
  sigset_t set = orvane::stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Before main: no thread exists yet, and no child.
[[maybe_unused]] const int kForkHandler = ::pthread_atfork(nullptr, nullptr, unblock_in_forked_child);

}  // namespace

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  static const SpawnFunction next = next_function("posix_spawn");
  return spawn_with_stop_signals_unblocked(next, pid, path, actions, attr, argv, envp);
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  static const SpawnFunction next = next_function("posix_spawnp");
  return spawn_with_stop_signals_unblocked(next, pid, file, actions, attr, argv, envp);
}
