#pragma once
// The pure rules of the SSH host list sync: which profiles are pushed, how a
// profile and a service machine are matched, what is sent for a profile, whose
// web login the account-login fallback uses, and how a check answer reads.
// No I/O; safe from any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/ssh_host_records.h"
#include "util/json.h"

namespace orvane::sync {

// The profiles to push, in their given order: those whose `kind` is not
// exactly "local" and whose host is not blank.
std::vector<const DesktopSshProfile*> select_syncable_profiles(const std::vector<DesktopSshProfile>& profiles);

// The match key of a service machine: hostname trimmed and lower-cased, LF,
// username trimmed and lower-cased, LF, the port in decimal (22 when absent).
std::string ssh_host_match_key(const OrvaneSshHost& host);

// The match key of a profile: its host, the SSH user name that
// resolve_ssh_username gives for its config, and its port.
std::string profile_match_key(const DesktopSshProfile& profile);

// The name a profile has on the service, in log lines and in error texts:
// `name` trimmed; else "user@host" of the trimmed values; else the host.
std::string profile_display_name(const DesktopSshProfile& profile);

// The JSON object that creates or updates the profile's machine, keys in
// ascending byte order. It carries the SSH password when one is set: it goes
// to the service in the body and nowhere else.
Json ssh_host_payload(const DesktopSshProfile& profile);

// Unicode lower case (one code point at a time); bytes that are not UTF-8
// stay as they are.
std::string lower_unicode(std::string_view text);

struct LoginCredentials {
  std::string username;  // trimmed, not empty
  std::string password;  // as given, not empty
};

// The web login of the first "local" profile of the whole list, else of the
// first profile; nullopt when its user name (trimmed) or password is empty or
// absent.
std::optional<LoginCredentials> login_credentials(const std::vector<DesktopSshProfile>& profiles);

// The detail of a negative check answer: `message`, else `error`, as received;
// "无法连接" when the chosen text is absent or blank.
std::string check_detail(const OrvaneSshHostStatus& status);

}  // namespace orvane::sync
