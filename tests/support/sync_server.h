#pragma once
// The test sync server (tests/fixtures/sync_server/sync_server.py) as an
// object: the constructor starts the script on a temporary state folder and
// waits until it listens; the destructor ends it and removes the folder
// (support/fixture_process.h). Each test (or test binary) starts its
// own, so no two share accounts or data. The API it serves, its error
// shapes and its switches are described in tests/fixtures/sync_server/README.md.
//
//   TestSyncServer server;
//   ScopedEnv env("ORVANE_DEV_SYNC_SERVER", server.host_port());
//   SyncSignIn alice = server.sign_in("alice");      // tokens and account
//   server.api("POST", "/v1/teams", alice.access_token, R"({"name":"A"})");
//   server.set(R"({"mode":"5xx","count":1})");      // POST /__control
//   for (const auto& r : server.requests_for("/sync/v1/teams")) ...
//
// Link orvane_util (the helper's own requests go through http_client).
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/fixture_process.h"
#include "util/http_client.h"
#include "util/json.h"

namespace orvane::testing {

// One request as the server logged it.
struct SyncServerRequest {
  std::string method;
  std::string path;  // as sent, with the query
  int status = 0;    // 0: closed without an answer
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;  // the request body as text (invalid UTF-8 replaced)

  // Every value of a request header, matched without regard to case.
  std::vector<std::string> header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [key, value] : headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i) {
        same = std::tolower(static_cast<unsigned char>(key[i])) == std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) out.push_back(value);
    }
    return out;
  }
  std::optional<std::string> header(std::string_view name) const {
    auto values = header_values(name);
    if (values.empty()) return std::nullopt;
    return values.front();
  }
};

// What exchange and refresh hand out.
struct SyncSignIn {
  std::string access_token;
  std::string refresh_token;
  Json account;
};

// A reply of the server to one of the helper's own requests.
struct SyncServerReply {
  long status = 0;  // 0: no answer (the text is in `body`)
  Json body;        // the JSON body, null when empty or not JSON
};

class TestSyncServer {
 public:
  TestSyncServer() : process_(script_path(), {}, "ORVANE_SYNC_SERVER_PARENT", "sync server") {}

  uint16_t port() const { return process_.port(); }
  // "127.0.0.1:<port>", the value for ORVANE_DEV_SYNC_SERVER.
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string origin() const { return "http://" + host_port(); }
  // "http://127.0.0.1:<port>/sync", the base the program puts before a path.
  std::string base_url() const { return origin() + "/sync"; }
  const std::filesystem::path& state_dir() const { return process_.state_dir(); }

  // POST /__control with `json` (see the README for the switches); true when
  // the server took it.
  bool set(const std::string& json) const { return process_.post_json("/__control", json); }

  // One request to the API below /sync (with a bearer token when not empty).
  SyncServerReply api(const std::string& method, const std::string& path, const std::string& access_token = "",
                      const std::string& json_body = "") const {
    return raw(method, base_url() + path, access_token, json_body);
  }

  // A new one-time ticket for `user`, as the sign-in page would give it.
  std::string issue_ticket(const std::string& user = "alice") const {
    const SyncServerReply reply = api("GET", "/__authorize?user=" + user);
    if (reply.status != 200) throw std::runtime_error("the sync server gave no ticket");
    return reply.body.at("ticket").get<std::string>();
  }

  // A whole sign-in of `user` (ticket, then exchange).
  SyncSignIn sign_in(const std::string& user = "alice") const {
    Json body = Json::object();
    body["ticket"] = issue_ticket(user);
    const SyncServerReply reply = api("POST", "/auth/exchange", "", body.dump());
    if (reply.status != 200) throw std::runtime_error("the sync server refused the exchange");
    return SyncSignIn{reply.body.at("access_token").get<std::string>(),
                      reply.body.at("refresh_token").get<std::string>(), reply.body.at("account")};
  }

  // Every request to /sync so far, in order (control requests are not logged).
  std::vector<SyncServerRequest> access_log() const {
    std::vector<SyncServerRequest> out;
    std::ifstream in(state_dir() / "access.log");
    std::string line;
    while (std::getline(in, line)) {
      const Json j = Json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      SyncServerRequest r;
      r.method = j.value("method", "");
      r.path = j.value("path", "");
      r.status = j.value("status", 0);
      r.body = j.value("body", "");
      for (const auto& pair : j.value("headers", Json::array())) {
        if (pair.is_array() && pair.size() == 2) r.headers.emplace_back(pair[0], pair[1]);
      }
      out.push_back(std::move(r));
    }
    return out;
  }

  // The requests for one path (as sent, query included).
  std::vector<SyncServerRequest> requests_for(std::string_view path) const {
    std::vector<SyncServerRequest> out;
    for (auto& r : access_log()) {
      if (r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  static std::filesystem::path script_path() {
    return std::filesystem::path(ORVANE_TESTS_DIR) / "fixtures/sync_server/sync_server.py";
  }

  SyncServerReply raw(const std::string& method, const std::string& url, const std::string& token,
                      const std::string& json_body) const {
    http::RequestOptions options;
    options.timeout = std::chrono::seconds(10);
    options.max_redirects = 0;
    if (!token.empty()) options.headers.emplace_back("Authorization", "Bearer " + token);
    http::Outgoing outgoing;
    outgoing.method = method;
    if (!json_body.empty()) {
      outgoing.body = json_body;
      options.headers.emplace_back("Content-Type", "application/json");
    }
    auto answer = http::request(url, outgoing, options);
    if (!answer) return SyncServerReply{0, Json(answer.error().text)};
    Json body = Json::parse(answer->body, nullptr, false);
    if (body.is_discarded()) body = nullptr;
    return SyncServerReply{answer->head.status, std::move(body)};
  }

  FixtureProcess process_;
};

}  // namespace orvane::testing
