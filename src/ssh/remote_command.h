#pragma once
// How the program runs shell commands on a remote machine over a blocking
// session: one quoting rule for every value put into a command line, one exec
// channel per command, and "~" expanded against the remote user's home.
// Everything runs on the session's own thread.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/desktop_error.h"
#include "ssh/blocking_session.h"

namespace orvane::ssh {

struct RemoteCommandOutput {
  // The exit status the server reported; 0 when it reported none.
  int32_t exit_status = 0;
  // Standard output; when standard error is not blank, followed by "\n" and
  // standard error unchanged.
  std::string output;
};

// One command's two streams apart, for callers that read a value the command
// prints (a file's content, the home folder): the account's shell start-up
// may write to standard error (a locale warning, a line of ~/.bashrc, which
// bash reads for commands sshd runs), and that text must not become part of
// the value.
struct RemoteCommandStreams {
  int32_t exit_status = 0;
  std::string standard_output;
  std::string standard_error;
};

// The text as one POSIX single-quoted shell word: each ' becomes '"'"'; the
// empty text becomes ''. Every value is quoted, even one that needs no quotes.
std::string shell_quote(std::string_view text);

// Runs `command` with "exec" on a new channel of `session` and collects its
// output and exit status. Nothing is written to the command's input. A
// non-zero exit status is returned, not an error. Errors: blocking-SSH error
// (channel, exec, close), I/O error (a failed read; output that is not UTF-8:
// "stream did not contain valid UTF-8"), and a message error when the command
// was killed by a signal (texts::kKilledBySignal, the signal name, ": ", the
// output), so a killed command is never taken for a success. A command may
// stay quiet for as long as it likes while the server answers keepalives; a
// server silent beyond the keepalive bounds ends it with the I/O error for
// ETIMEDOUT. The session stays open for the next command, unless a failed
// command's channel could not be closed within the session's teardown
// time-out (the command runs on and the server keeps the channel open): the
// connection is then shut down rather than waited for, and later commands on
// the session fail.
std::expected<RemoteCommandOutput, DesktopError> run_remote_command(BlockingSshSession& session,
                                                                    std::string_view command);

// run_remote_command with the two streams kept apart; the same errors (a
// killed command's text quotes both streams as run_remote_command's output).
std::expected<RemoteCommandStreams, DesktopError> run_remote_command_streams(BlockingSshSession& session,
                                                                           std::string_view command);

// The remote home folder from `printf %s "$HOME"`: the last line of its
// standard output alone, trimmed (the account's shell start-up may write
// warnings to standard error). An exit status other than 0 or a blank home is
// the error "failed to resolve remote home: " followed by the whole output,
// standard error included. Asked afresh on every call.
std::expected<std::string, DesktopError> resolve_remote_home(BlockingSshSession& session);

// `path` trimmed, with a leading "~" or "~/" replaced by the remote home
// (trailing slashes of the home dropped before "/rest"). The empty text and
// any other path come back without a remote call.
std::expected<std::string, DesktopError> expand_remote_tilde(BlockingSshSession& session, std::string_view path);

}  // namespace orvane::ssh
