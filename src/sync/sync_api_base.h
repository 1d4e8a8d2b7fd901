#pragma once
// Where the web product's sync API lives, and how its request URLs appear in
// desktop.log. Reads the environment afresh on every call; safe from any
// thread.
#include <string>
#include <string_view>

#include "core/settings.h"

namespace orvane::sync {

// $ORVANE_DEV_SYNC_SERVER ("host" or "host:port", read by the release
// server's rules), else the release server's host on port 32775. A value
// that does not parse is ignored in favour of that default, and desktop.log
// says so once.
ReleaseServer sync_server();

// "http://<host>:<port>/sync": every sync API URL is this text followed by
// the caller's path.
std::string sync_api_base();

// A sync API URL as desktop.log shows it: the `desktop_token` and `ticket`
// query values and the invite code of a redeem path ("/v1/invites/<code>/…")
// replaced by "<redacted>", and control characters other than CR and LF
// (which desktop_log escapes itself) written as "\xNN".
std::string sync_url_for_log(std::string_view base, std::string_view url);

}  // namespace orvane::sync
