#pragma once
// Running the install script of the local service as a process of this
// machine, and showing what it printed.
//
// The script starts the service and returns; the service keeps running after
// it. So that the desktop never waits on the service, and the service never
// depends on the desktop:
//   - the script is started without a shell (posix_spawnp, an argument
//     vector), in a session of its own (POSIX_SPAWN_SETSID), with standard
//     input on /dev/null, default signal handling and an empty signal mask,
//     and no descriptor of the desktop but 0, 1 and 2 (listening sockets of
//     tunnels must not leak into a service that outlives them);
//   - its standard output and standard error go to two anonymous temporary
//     files, not pipes, which are read once the script has ended. A service
//     that keeps the script's streams open (a careless one does) therefore
//     neither holds the command up nor dies writing to a closed pipe.
// Secrets reach the script through its environment only, never its command
// line.
//
// Blocking: the call waits for the script to end, with no time limit (the
// install may take as long as it needs), on the caller's thread.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_error.h"
#include "core/host.h"

namespace orvane::launch {

struct LocalProcessCommand {
  std::string program;  // looked up on the search path
  std::vector<std::string> args;
  // The whole environment, "NAME=value" each.
  std::vector<std::string> environment;
  // Values of the environment that no text of the run may show
  // (install_secret_values).
  std::vector<std::string> redacted;
};

struct LocalProcessResult {
  // The exit status; 128 + the signal number when a signal ended it.
  int exit_code = 0;
  std::string output;
};

// The desktop's own environment without the variables named in `removed`.
std::vector<std::string> inherited_environment_without(const std::vector<std::string_view>& removed);

// Runs the command in the desktop's working directory and waits for it. The
// output text is standard output, then (when it is not blank) standard error
// (see combine_process_output), as install_output_text gives it (the
// command's `redacted` values blanked, URLs' secrets redacted). Each of its
// lines that shown_install_lines keeps is emitted as "本机安装: " followed by
// the line, redacted the same way. A
// non-zero exit code is not an error here. Error: the I/O error of a program that cannot be
// started (not found, not executable) or of the output files.
std::expected<LocalProcessResult, DesktopError> run_local_install_script(const LocalProcessCommand& command,
                                                                         Host& host);

// Standard output decoded as UTF-8 (invalid sequences replaced); when
// standard error is not blank after trimming, a line feed (unless the text is
// empty or ends in one) and standard error, decoded the same way.
std::string combine_process_output(std::string_view standard_output, std::string_view standard_error);

// The lines of `output` worth showing: split at line feeds (a carriage
// return before one dropped, a last line without one counted), kept when
// classify_install_output accepts them or they contain "orvane-dev". Lines
// are returned unchanged otherwise.
std::vector<std::string> shown_install_lines(std::string_view output);

}  // namespace orvane::launch
