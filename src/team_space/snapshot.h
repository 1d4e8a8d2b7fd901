#pragma once
// The whole local team space as one record (every skill and tool with its
// content, digest and manifest, and every installed team item), and its push
// to a running service's team-space sync endpoint, authenticated with the
// desktop token. Synchronous bodies: the push holds its caller for one HTTP
// request of at most 30 seconds, or until `stop` is requested (the command
// runs beside the serial worker, CommandKind::Parallel). The token is sent only in its header: never
// logged, and scrubbed from the error text of a refused push.
#include <stop_token>
#include <string>
#include <string_view>

#include "team_space/records.h"
#include "team_space/store.h"

namespace orvane::team_space {

Result<TeamSpaceSnapshot> snapshot_local();

// The snapshot as the push sends it: one generic JSON value, every object's
// keys in ascending byte order.
Json snapshot_body(const TeamSpaceSnapshot& snapshot);

// POSTs the snapshot to base_url (trailing "/" removed) +
// "/api/orvane/team-space/sync" with the header X-Orvane-Desktop-Token. No
// redirect is followed: a 3xx answer is a failed push like any other non-2xx.
Result<SnapshotPushResult> push_snapshot_to_remote(std::string_view base_url, std::string_view desktop_token,
                                                  std::stop_token stop = {});

}  // namespace orvane::team_space
