#pragma once
// The test release server (tests/fixtures/release_server/release_server.py)
// as an object: the constructor starts the script on a temporary state
// folder with the given root and waits until it listens; the destructor ends
// it and removes the state folder (support/fixture_process.h). Each
// test (or test binary) starts its own, so no two share server state.
//
//   TestReleaseServer server(root);            // serves root/v1, root/common
//   ScopedEnv env("ORVANE_DEV_RELEASE_SERVER", server.host_port());
//   server.set(R"({"mode":"stall"})");        // POST /__control
//   for (const auto& e : server.access_log()) ...
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fixture_process.h"
#include "util/json.h"

namespace orvane::testing {

// One request as the server logged it.
struct ReleaseServerRequest {
  std::string method;
  std::string path;
  int status = 0;  // 0: closed without an answer
  Json headers;    // name -> value, names as the client wrote them

  // The value of a request header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers.items()) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same && value.is_string()) return value.get<std::string>();
    }
    return std::nullopt;
  }
};

class TestReleaseServer {
 public:
  explicit TestReleaseServer(const std::filesystem::path& root, const std::string& release = "v1")
      : process_(script_path(), {"--root", root.string(), "--release", release}, "ORVANE_RELEASE_SERVER_PARENT",
                 "release server") {}

  uint16_t port() const { return process_.port(); }
  // "127.0.0.1:<port>", the value for ORVANE_DEV_RELEASE_SERVER.
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string base_url() const { return "http://" + host_port(); }
  const std::filesystem::path& state_dir() const { return process_.state_dir(); }

  // POST /__control with `json` ({"release", "mode", "rate"}); true when the
  // server answered 200.
  bool set(const std::string& json) const { return process_.post_json("/__control", json); }

  // Every request so far, in order.
  std::vector<ReleaseServerRequest> access_log() const {
    std::vector<ReleaseServerRequest> out;
    std::ifstream in(state_dir() / "access.log");
    std::string line;
    while (std::getline(in, line)) {
      const Json j = Json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      ReleaseServerRequest r;
      r.method = j.value("method", "");
      r.path = j.value("path", "");
      r.status = j.value("status", 0);
      r.headers = j.value("headers", Json::object());
      out.push_back(std::move(r));
    }
    return out;
  }

  // The requests for one path.
  std::vector<ReleaseServerRequest> requests_for(std::string_view path) const {
    std::vector<ReleaseServerRequest> out;
    for (auto& r : access_log()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  static std::filesystem::path script_path() {
    return std::filesystem::path(ORVANE_TESTS_DIR) / "fixtures/release_server/release_server.py";
  }

  FixtureProcess process_;
};

}  // namespace orvane::testing
