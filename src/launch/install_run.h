#pragma once
// Running the install script on a remote machine (build_install_command's
// invocation) over a blocking session, with its output shown as progress
// lines while it runs.
//
// Threading: the run owns the session for its whole length (it switches the
// session to non-blocking mode and back) and runs on the caller's thread.
//
// Why it never hangs: the session is polled, not blocked on; a server silent
// beyond the session's keepalive bounds ends the run with the I/O error for
// ETIMEDOUT. A script may run as long as it likes while the server answers;
// once the script itself has ended (the wrapper reports it in-band), or the
// server has reported the wrapper's end (a signal, or a status the wrapper
// could not report in-band), a process that still holds the script's output
// open delays the end by at most the grace below, instead of for ever.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "core/desktop_error.h"
#include "core/host.h"
#include "launch/install_command.h"
#include "ssh/blocking_session.h"

namespace orvane::launch {

struct InstallRunTimings {
  // The heartbeat line while the script is silent.
  std::chrono::milliseconds heartbeat_interval{20000};
  // After the script's end was reported on both streams, or the server
  // reported the wrapper's exit status or signal, how long to wait for the
  // channel's end of file before the run ends without it.
  std::chrono::milliseconds held_output_grace{2000};
  // After the end was reported on one stream, how long to wait for the other.
  std::chrono::milliseconds end_report_wait{10000};
};

struct InstallRunResult {
  // The script's exit status (not judged here; the callers turn a non-zero
  // status into their own failure).
  int32_t exit_status = 0;
  // Everything the script wrote to standard output and standard error, each
  // stream as install_output_text gives it (decoded, the run's own secrets
  // blanked, URLs' secrets redacted), their lines in the order they were
  // complete (InstallOutputLines::output). The wrapper's end report is not
  // part of it.
  std::string output;
};

// Executes `invocation.command`, sends the nonce and the secrets on standard
// input followed by end of file, and reads both output streams until the
// channel's end of file (or the script's reported end, see above). Shown
// lines are "远端安装: " followed by the line (install_output.h); a heartbeat
// "远端安装: 仍在执行..." follows every heartbeat interval of silence; the
// unfinished last line is shown at the end. Errors: blocking-SSH error for the
// channel, the exec request, the close or the exit status; I/O error for a
// failed read or a dead server; a message error (ssh texts kKilledBySignal)
// when the wrapper itself was killed by a signal, and texts
// kInstallNoExitStatus when its end was reported without a status; both
// quote the output. Nothing is written to desktop.log; neither the command
// nor any secret is shown.
std::expected<InstallRunResult, DesktopError> run_remote_install_script(ssh::BlockingSshSession& session,
                                                                        const InstallInvocation& invocation,
                                                                        Host& host,
                                                                        const InstallRunTimings& timings = {});

}  // namespace orvane::launch
