#pragma once
// A small reader for the OpenSSH client configuration: Host, HostName, User,
// Port, IdentityFile and Include, with quotes, backslash escapes, "#"
// comments and "*" wildcards in Include, every file confined to ~/.ssh.
// Values are taken literally: no percent tokens, no environment variables,
// no Match conditions, no defaults of the system-wide configuration.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop_error.h"
#include "ssh/config_import.h"

namespace orvane::ssh {

// Files already opened during one import, compared component by component
// ("." components and repeated separators make no difference; ".." is kept
// and links are not followed).
class VisitedConfigFiles {
 public:
  // True when `path` was not there yet; it is then added.
  bool insert(const std::filesystem::path& path);

 private:
  std::set<std::string> keys_;
};

// The parser's state between two Host lines.
struct SshHostBlock {
  std::vector<std::string> patterns;  // of the last Host line; empty before the first
  std::optional<std::string> host_name;
  std::optional<std::string> user;
  std::optional<uint16_t> port;
  std::optional<std::string> identity_file;
};

// Include depth limit: ~/.ssh/config is depth 0; files deeper than this are
// not read (five levels in all).
inline constexpr int kMaxSshIncludeDepth = 4;

// The hosts of `path` and of everything it includes, in order. A file above
// the depth limit, outside `ssh_dir`, already visited or missing gives none,
// and so does one that is neither a regular file nor a folder (a FIFO, a
// socket, a device; links followed), which is never opened for reading. A
// folder, or a file that cannot be read as UTF-8 text, is the I/O error.
std::expected<std::vector<LocalSshHost>, DesktopError> read_ssh_config_file(const std::filesystem::path& path,
                                                                             const std::filesystem::path& ssh_dir,
                                                                             VisitedConfigFiles& visited, int depth);

// The files one Include argument names: "~" and "~/…" against the home
// folder, absolute paths as they are, others against `base_dir`; nothing
// outside `ssh_dir`; with "*" in it, the entries of the literal parent folder
// whose full path matches (any kind of entry), sorted by path. Never fails.
std::vector<std::filesystem::path> expand_ssh_include(std::string_view argument,
                                                      const std::filesystem::path& base_dir,
                                                      const std::filesystem::path& ssh_dir);

// Appends one record per concrete pattern of the block (not empty, no "!"
// prefix, no "*" or "?").
void flush_ssh_host_block(std::vector<LocalSshHost>& hosts, const SshHostBlock& block);

// Splits a value into words: Unicode white space separates words outside
// quotes; single and double quotes group and are removed; a backslash takes
// the next character literally (a trailing one is dropped); empty words are
// dropped.
std::vector<std::string> split_ssh_config_words(std::string_view value);

// True when `path`, normalised, lies in `dir`, normalised, compared whole
// component by whole component.
bool path_within_dir(const std::filesystem::path& dir, const std::filesystem::path& path);

// The path rebuilt without touching the disk: root kept, "." dropped, ".."
// removing the last component kept so far.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

}  // namespace orvane::ssh
