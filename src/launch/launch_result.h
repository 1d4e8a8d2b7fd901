#pragma once
// LaunchResult: the answer of connect_and_launch, upgrade_remote_server and
// connect_local_service: where the service is reached on this machine and how
// it was made ready.
#include <cstdint>
#include <string>

#include "util/json.h"

namespace orvane::launch {

struct LaunchResult {
  std::string url;        // "http://127.0.0.1:<localPort>/"
  std::string embed_url;  // url + "?desktop_token=<token>"; never logged or emitted
  uint16_t local_port = 0;
  uint16_t remote_port = 0;
  std::string install_root;  // resolved ("~" expanded)
  std::string log;
};

// The JSON form: url, embedUrl, localPort, remotePort, installRoot, log, in
// this order (written compact by the bridge).
inline Json launch_result_json(const LaunchResult& r) {
  Json j = Json::object();
  j["url"] = r.url;
  j["embedUrl"] = r.embed_url;
  j["localPort"] = r.local_port;
  j["remotePort"] = r.remote_port;
  j["installRoot"] = r.install_root;
  j["log"] = r.log;
  return j;
}

}  // namespace orvane::launch
