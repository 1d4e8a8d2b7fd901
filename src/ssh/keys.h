#pragma once
// Local key discovery and the SSH user name, shared by both SSH stacks. None of
// these touches the network or fails: a missing home folder or an unreadable
// file only shortens a list or leaves a path as it was. Safe from any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/remote_config.h"

namespace orvane::ssh {

// The user's home folder, looked up afresh on every call: $HOME when it is set
// and not empty, else the password database's entry for this user.
std::optional<std::filesystem::path> local_home_dir();

// "~" → the home folder; "~/rest" → the home folder joined with "rest";
// anything else (and everything when there is no home folder) unchanged. The
// text is not trimmed.
std::filesystem::path expand_local_tilde(std::string_view path);

// `username` trimmed; when blank, $USER (or, only when USER is unset or not
// UTF-8, $USERNAME) trimmed; when that is blank or missing too, "root".
std::string resolve_ssh_username(const RemoteConfig& cfg);

// The default private keys that exist as regular files (links followed) in
// ~/.ssh, in the order id_ed25519, id_ecdsa, id_ecdsa_sk, id_rsa, id_dsa.
std::vector<std::filesystem::path> default_identity_files();

// The one explicit key (`privateKey` when not blank, tilde-expanded untrimmed,
// existence not tested), else default_identity_files().
std::vector<std::filesystem::path> identity_files_for(const RemoteConfig& cfg);

}  // namespace orvane::ssh
