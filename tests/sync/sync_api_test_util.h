#pragma once
// Shared pieces of the sync API client tests: the program on the headless
// host with a HOME of its own, pointed at a test sync server of its own
// through ORVANE_DEV_SYNC_SERVER.
#include <optional>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/sync_server.h"
#include "sync/sync_test_util.h"

namespace orvane::testing {

class SyncApiRig {
 public:
  SyncApiRig() : env_("ORVANE_DEV_SYNC_SERVER", server_.host_port()) {}

  Reply request(const Json& args) { return rig_.command("sync_api_request", args); }
  Reply download(const Json& args) { return rig_.command("sync_api_download", args); }

  TestSyncServer& server() { return server_; }
  SyncRig& rig() { return rig_; }
  std::vector<std::string> log() const { return rig_.log(); }
  std::string log_text() const { return rig_.log_text(); }
  // The request URL the program builds for `path`.
  std::string url(const std::string& path) const { return server_.base_url() + path; }

 private:
  TestSyncServer server_;
  ScopedEnv env_;
  SyncRig rig_;
};

// Arguments of a call; null members are left out.
inline Json call_args(const std::string& method, const std::string& path, const Json& extra = Json::object()) {
  Json args = {{"method", method}, {"path", path}};
  for (const auto& [key, value] : extra.items()) args[key] = value;
  return args;
}

}  // namespace orvane::testing
