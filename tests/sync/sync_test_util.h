#pragma once
// Shared pieces of the sync tests: profiles, desktop.log lines, a program on
// the headless host with a throw-away HOME, and loopback ports that are open
// or closed for the reachability checks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/command.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "support/dispatch_call.h"
#include "support/file_text.h"
#include "support/temp_home.h"
#include "sync/ssh_host_records.h"

#include "support/open_port.h"

namespace orvane::testing {

inline sync::DesktopSshProfile ssh_profile(std::string host, uint16_t port, std::string user = "alice",
                                           std::optional<std::string> name = std::nullopt) {
  sync::DesktopSshProfile p;
  p.name = std::move(name);
  p.kind = "ssh";
  p.config.host = std::move(host);
  p.config.port = port;
  p.config.username = std::move(user);
  p.config.install_root = "~/orvane";
  p.config.remote_port = 8765;
  p.config.local_port = 18765;
  return p;
}

inline sync::DesktopSshProfile local_profile(std::string auth_user, std::string auth_password) {
  sync::DesktopSshProfile p = ssh_profile("127.0.0.1", 22, "me", "本机");
  p.kind = "local";
  p.config.auth_username = std::move(auth_user);
  p.config.auth_password = std::move(auth_password);
  return p;
}

inline Json profile_json(const sync::DesktopSshProfile& p) {
  Json j = Json::object();
  j["name"] = p.name ? Json(*p.name) : Json(nullptr);
  j["kind"] = p.kind ? Json(*p.kind) : Json(nullptr);
  j["config"] = remote_config_to_json(p.config);
  return j;
}

// The messages of desktop.log (without time stamps) under `home`.
inline std::vector<std::string> log_messages(const TempHome& home) {
  std::vector<std::string> out;
  std::istringstream in(read_file(home.app_data() / "desktop.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find(' ') + 1));
  return out;
}

inline std::vector<std::string> event_lines(const HeadlessHost& host) {
  std::vector<std::string> out;
  for (const auto& e : host.events()) {
    if (e.name == "desktop-log") out.push_back(e.payload.get<std::string>());
  }
  return out;
}


// The program on the headless host with a HOME of its own.
class SyncRig {
 public:
  SyncRig() : program_(host_) {}

  Reply command(const std::string& name, const Json& args) {
    if (auto r = dispatch_call(program_, name, args)) return std::move(*r);
    return std::unexpected(std::string("no such command"));
  }
  HeadlessHost& host() { return host_; }
  Program& program() { return program_; }
  const TempHome& home() const { return home_; }
  std::vector<std::string> log() const { return log_messages(home_); }
  std::string log_text() const { return read_file(home_.app_data() / "desktop.log"); }

 private:
  TempHome home_;
  HeadlessHost host_;
  Program program_;
};

}  // namespace orvane::testing
