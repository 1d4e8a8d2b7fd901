#pragma once
// OpenSSH's own client against the private test sshd, as a user beside the
// program would run it: first contact with StrictHostKeyChecking=accept-new
// on the known_hosts of the test's HOME, nothing read from the machine's or
// the user's ssh configuration.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/sshd_env.h"
#include "support/file_text.h"

namespace orvane::testing {

struct OpenSshRun {
  int exit_code = -1;
  std::string errors;  // its error output
};

// Logs in with `key` (copied into $HOME/.ssh with the modes ssh asks for)
// and runs `true`. Blocks until ssh has ended; its error output goes to a
// file under `home`, named after `tag`.
inline OpenSshRun run_openssh_true(const SshdEnv& env, const std::filesystem::path& home, const std::string& key,
                                   const std::string& tag = "ssh") {
  const auto ssh_dir = home / ".ssh";
  std::filesystem::create_directories(ssh_dir);
  const auto identity = ssh_dir / ("openssh_identity_" + tag);
  if (!std::filesystem::exists(identity)) {
    write_file(identity, read_file(key));
    std::filesystem::permissions(identity, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const auto errors = home / ("openssh_errors_" + tag);
  const std::string command =
      "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o GlobalKnownHostsFile=/dev/null"
      " -o UserKnownHostsFile='" + (ssh_dir / "known_hosts").string() + "' -o IdentitiesOnly=yes -i '" +
      identity.string() + "' -p " + std::to_string(env.port()) + " '" + env.user() + "@" + env.host() +
      "' true </dev/null >/dev/null 2>'" + errors.string() + "'";
  const int status = std::system(command.c_str());
  OpenSshRun run;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.errors = std::filesystem::exists(errors) ? read_file(errors) : std::string();
  return run;
}

}  // namespace orvane::testing
