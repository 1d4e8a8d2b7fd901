// connect_and_launch and upgrade_remote_server end to end, driven through
// orvane-dev-invoke --stdin as the front end's bridge drives the program: the
// private test sshd is the user's machine, a release server of each test's
// own serves the fixture service packages, and every page is fetched through
// the tunnel the launch left behind. Each test has its own HOME (package
// cache, desktop token, desktop.log) and its own remote install root; the
// services the tests start are ended by the rig (run/service.pid).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "dev_invoke_process.h"
#include "local_service_rig.h"
#include "launch/connect_texts.h"
#include "launch/local_service_texts.h"
#include "launch/tunnel_texts.h"
#include "lib/program.h"
#include "remote_rig.h"
#include "remote_fs/sshd_variant.h"
#include "ssh/texts.h"
#include "support/dispatch_call.h"
#include "support/in_order.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "support/unanswered_port.h"
#include "support/wait_until.h"
#include "util/http_client.h"

#include "support/loopback_socket.h"
#include "support/open_port.h"

namespace orvane::launch {
namespace {

using testing::OpenPort;
using testing::connect_loopback;

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::DevInvokeProcess;

const std::string kToken = "connect-test-token-0123456789-abcdefghijklmno";
const std::string kWebPassword = "web-pass 'c0nnect-7d1";
const std::string kSshPassword = "ssh-pass-b81f-never-shown";

// Durations vary from run to run.
std::string without_millis(const std::string& line) {
  static const std::regex ms("(用时 |elapsed=)[0-9]+ms");
  return std::regex_replace(line, ms, "$1Nms");
}

std::vector<std::string> without_millis(std::vector<std::string> lines) {
  for (auto& l : lines) l = without_millis(l);
  return lines;
}

using testing::in_order;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

long count_if(const std::vector<std::string>& lines, bool (*pred)(const std::string&)) {
  return std::count_if(lines.begin(), lines.end(), pred);
}

// True when `line` is `format` with anything in place of each "{}".
bool fills(std::string_view line, std::string_view format) {
  std::vector<std::string_view> pieces;
  for (size_t hole; (hole = format.find("{}")) != std::string_view::npos; format.remove_prefix(hole + 2)) {
    pieces.push_back(format.substr(0, hole));
  }
  if (pieces.empty()) return line == format;
  if (!line.starts_with(pieces.front()) || !line.ends_with(format)) return false;
  size_t at = pieces.front().size();
  for (size_t i = 1; i < pieces.size() && at != std::string_view::npos; ++i) {
    at = line.find(pieces[i], at);
    if (at != std::string_view::npos) at += pieces[i].size();
  }
  return at != std::string_view::npos && at + format.size() <= line.size();
}

// What a deployment shows and logs of its package uploads, whatever the
// package's name.
bool is_upload_progress(const std::string& line) { return line.starts_with(texts::kUploadProgressPrefix); }
bool is_upload_skipped(const std::string& line) { return fills(line, texts::kUploadSkipped); }
bool is_upload_skipped_log(const std::string& line) { return fills(line, texts::kLogUploadSkipped); }

struct Page {
  long status = 0;
  std::string body;
};

// GET through the tunnel (or any loopback URL); status 0 when no answer came.
Page fetch(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::RequestOptions o;
  o.timeout = 30s;
  o.headers = std::move(headers);
  auto r = http::get(url, o);
  if (!r) return {};
  return {r->head.status, r->body};
}

// A socket of "another program" that owns 127.0.0.1:<port> one way or
// another; invalid when the system cannot make it (no IPv6).
struct PortOwner {
  int fd = -1;
  ~PortOwner() {
    if (fd >= 0) ::close(fd);
  }
};

enum class OwnerKind { Loopback, AnyIpv4, AnyIpv6DualStack };

bool own_port(PortOwner& owner, OwnerKind kind, uint16_t port) {
  if (kind == OwnerKind::AnyIpv6DualStack) {
    owner.fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (owner.fd < 0) return false;
    int off = 0;
    ::setsockopt(owner.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(port);
    return ::bind(owner.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(owner.fd, 8) == 0;
  }
  owner.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kind == OwnerKind::Loopback ? INADDR_LOOPBACK : INADDR_ANY);
  a.sin_port = htons(port);
  return ::bind(owner.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(owner.fd, 8) == 0;
}

// One entry of the `profiles` argument as the front end sends it.
Json ssh_profile(const std::string& name, const std::string& kind, uint16_t port, const std::string& user,
                 std::optional<std::string> password = std::nullopt,
                 std::optional<std::string> auth_password = std::nullopt) {
  RemoteConfig c;
  c.host = "127.0.0.1";
  c.port = port;
  c.username = user;
  c.password = std::move(password);
  c.install_root = "~/orvane";
  c.remote_port = 8765;
  c.local_port = 18765;
  if (auth_password) {
    c.auth_username = user;
    c.auth_password = std::move(auth_password);
  }
  return Json{{"name", name}, {"kind", kind}, {"config", remote_config_to_json(c)}};
}

// The end of a long text, for failure messages.
std::string tail(const std::string& text, size_t bytes = 3000) {
  return text.size() <= bytes ? text : "…" + text.substr(text.size() - bytes);
}

class ConnectTest : public testing::RemoteRigTest {
 protected:
  void SetUp() override {
    RemoteRigTest::SetUp();
    if (HasFatalFailure()) return;
    const char* packages = std::getenv("ORVANE_SERVICE_PACKAGES");
    if (packages == nullptr) GTEST_FAIL() << "no ORVANE_SERVICE_PACKAGES: run through ctest (fixture service_packages)";
    server_.emplace(packages, "v1");
    release_env_.emplace("ORVANE_DEV_RELEASE_SERVER", server_->host_port());

    cfg_.remote_port = testing::free_local_port();
    cfg_.local_port = testing::free_local_port();
    cfg_.auth_username = "alice";
    cfg_.auth_password = kWebPassword;
    // The install root as a user writes it: under the remote home.
    cfg_.install_root = "~/" + fs::path(dir_).filename().string();

    // The token the program will hand to the service and put into embedUrl.
    fs::create_directories(home_.app_data());
    std::ofstream(home_.app_data() / "desktop-token") << kToken << "\n";

    url_ = "http://127.0.0.1:" + std::to_string(cfg_.local_port) + "/";
  }

  Json cfg_json(const RemoteConfig& cfg) const { return remote_config_to_json(cfg); }

  // One call; its "ok" value, or a failure naming the answer.
  Json ok(DevInvokeProcess& tool, const std::string& cmd, const Json& args) {
    const Json answer = tool.call(cmd, args);
    EXPECT_TRUE(answer.is_object() && answer.contains("ok"))
        << cmd << ": " << answer.dump() << "\nlast output:\n" << tail(tool.error_output());
    return answer.is_object() && answer.contains("ok") ? answer["ok"] : Json();
  }
  std::string error(DevInvokeProcess& tool, const std::string& cmd, const Json& args) {
    const Json answer = tool.call(cmd, args);
    EXPECT_TRUE(answer.is_object() && answer.contains("error")) << cmd << ": " << answer.dump();
    return answer.is_object() && answer.contains("error") && answer["error"].is_string()
               ? answer["error"].get<std::string>()
               : std::string();
  }

  // /health of the service, asked through the tunnel.
  Json health() {
    const Page p = fetch(url_ + "health");
    EXPECT_EQ(p.status, 200);
    return Json::parse(p.body, nullptr, false);
  }

  std::string desktop_log_text() const {
    std::ifstream in(home_.app_data() / "desktop.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // desktop.log's messages, without their time stamps.
  std::vector<std::string> log_lines() const {
    std::vector<std::string> out;
    std::istringstream in(desktop_log_text());
    for (std::string line; std::getline(in, line);) {
      const auto sp = line.find(' ');
      out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    return out;
  }

  // No secret of the launch in desktop.log or in anything the program wrote
  // to its error output (events among it).
  void expect_no_secret_shown(const DevInvokeProcess& tool) const {
    for (const std::string& text : {desktop_log_text(), tool.error_output()}) {
      EXPECT_EQ(text.find(kToken), std::string::npos);
      EXPECT_EQ(text.find(kWebPassword), std::string::npos);
      EXPECT_EQ(text.find(kSshPassword), std::string::npos);
      EXPECT_EQ(text.find(env_.password()), std::string::npos);
    }
  }

  std::string command_line(const std::string& mode) const {
    return fmt::format(connect_texts::kLogConnectCommand, cfg_.host, cfg_.remote_port, cfg_.local_port, mode);
  }
  std::string flow_begin_line(const std::string& mode) const {
    return fmt::format(connect_texts::kLogFlowBegin, cfg_.host, cfg_.port, cfg_.remote_port, cfg_.local_port, mode);
  }

  // Ends the program's input and expects a prompt, clean exit.
  void expect_clean_exit(DevInvokeProcess& tool) {
    ASSERT_TRUE(tool.finish(20s)) << "orvane-dev-invoke did not exit after the end of its input";
    EXPECT_EQ(tool.exit_code(), 0);
    EXPECT_FALSE(contains(log_lines(), "shutdown: some work did not end in time"));
  }

  testing::ScopedEnv no_dev_package_{"ORVANE_DEV_DEV_RELEASE_PACKAGE", nullptr};
  std::optional<testing::TestReleaseServer> server_;
  std::optional<testing::ScopedEnv> release_env_;
  std::string url_;
};

TEST_F(ConnectTest, AFreshMachineIsDeployedTunnelledAndThenReusedQuickly) {
  DevInvokeProcess tool;
  const Json first = ok(tool, "connect_and_launch", {{"cfg", cfg_json(cfg_)}, {"forceRedeploy", false}});
  ASSERT_TRUE(first.is_object());

  // The answer, keys in order; the install root as resolved on the machine.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "embedUrl", "localPort", "remotePort", "installRoot", "log"}));
  EXPECT_EQ(first["url"], url_);
  EXPECT_EQ(first["embedUrl"], url_ + "?desktop_token=" + kToken);
  EXPECT_EQ(first["localPort"], cfg_.local_port);
  EXPECT_EQ(first["remotePort"], cfg_.remote_port);
  EXPECT_EQ(first["installRoot"], dir_);
  EXPECT_NE(first["log"].get<std::string>().find("[install] installing fixture service 1.0.0 (split form)"),
            std::string::npos)
      << first["log"];

  // The tunnel reaches the service, which was installed with the token that
  // embedUrl carries: that token opens the page, another one is refused.
  const Page page = fetch(url_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("fixture service"), std::string::npos) << page.body;
  EXPECT_EQ(fetch(first["embedUrl"].get<std::string>()).status, 200);
  EXPECT_EQ(fetch(url_ + "?desktop_token=not-the-installed-token-0123456789abc").status, 403);
  const Json h = health();
  EXPECT_EQ(h["version"], "1.0.0");
  const int pid = h["pid"].get<int>();

  // The tunnel entry carries the resolved record.
  EXPECT_EQ(ok(tool, "cached_connection_status", {{"localPort", cfg_.local_port}}).dump(),
            Json({{"localPort", cfg_.local_port},
                  {"remotePort", cfg_.remote_port},
                  {"installRoot", dir_},
                  {"url", url_},
                  {"embedUrl", url_ + "?desktop_token=" + kToken}})
                .dump());

  const auto lines = without_millis(tool.progress_lines());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], connect_texts::kConnectingSsh);
  EXPECT_EQ(lines[1], "SSH 连接 完成，用时 Nms");
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"远端安装/复用检查 完成，用时 Nms", "已连接：" + url_}));
  EXPECT_TRUE(in_order(without_millis(log_lines()),
                       {command_line("Quick"), flow_begin_line("Quick"), "SSH 连接 完成，用时 Nms",
                        "远端安装路径解析完成，用时 Nms install_root=" + dir_, "远端 split 部署 完成，用时 Nms",
                        "远端安装/复用检查 完成，用时 Nms", "connect flow ready elapsed=Nms url=" + url_}));

  // Again, without forceRedeploy: Quick, the release server is not asked,
  // the service keeps running, the tunnel is replaced and still works.
  const size_t lines_before = tool.progress_lines().size();
  const size_t requests_before = server_->access_log().size();
  const Json second = ok(tool, "connect_and_launch", {{"cfg", cfg_json(cfg_)}});
  EXPECT_EQ(second["log"], "quick connect: service running at v1.0.0\n");
  EXPECT_EQ(second["embedUrl"], first["embedUrl"]);
  EXPECT_EQ(server_->access_log().size(), requests_before);
  const auto all = without_millis(tool.progress_lines());
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(lines_before), all.end()),
            (std::vector<std::string>{"连接 SSH...", "SSH 连接 完成，用时 Nms", "远端服务已运行（v1.0.0），跳过版本检查",
                                      "远端安装/复用检查 完成，用时 Nms", "已连接：" + url_}));
  EXPECT_EQ(health()["pid"], pid);
  EXPECT_EQ(fetch(url_).status, 200);

  expect_no_secret_shown(tool);
  expect_clean_exit(tool);
}

TEST_F(ConnectTest, UpgradeAndForcedRedeploymentRestartTheServiceQuickReuseDoesNot) {
  DevInvokeProcess tool;
  ok(tool, "connect_and_launch", {{"cfg", cfg_json(cfg_)}, {"forceRedeploy", false}});
  int pid = health()["pid"].get<int>();
  ASSERT_TRUE(server_->set(R"({"release":"v2"})"));

  struct Step {
    const char* command;
    std::optional<bool> force;
    const char* mode;
    bool restarts;
  };
  const Step kSteps[] = {
      {"upgrade_remote_server", std::nullopt, "UpgradeIfNeeded", true},  // 1.0.0 -> 1.1.0
      {"upgrade_remote_server", false, "UpgradeIfNeeded", false},        // already 1.1.0
      {"upgrade_remote_server", true, "ForceRedeploy", true},
      {"connect_and_launch", true, "ForceRedeploy", true},
      {"connect_and_launch", false, "Quick", false},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(std::string(s.command) + " " + s.mode);
    Json args = {{"cfg", cfg_json(cfg_)}};
    if (s.force) args["forceRedeploy"] = *s.force;
    const size_t log_before = log_lines().size();
    const Json r = ok(tool, s.command, args);
    EXPECT_EQ(r["url"], url_);
    EXPECT_EQ(r["installRoot"], dir_);

    const Json h = health();
    EXPECT_EQ(h["version"], "1.1.0");
    EXPECT_EQ(h["pid"].get<int>() != pid, s.restarts) << h.dump();
    pid = h["pid"].get<int>();
    const Page page = fetch(url_);
    EXPECT_NE(page.body.find("fixture 1.1.0"), std::string::npos) << page.body;

    const auto all = log_lines();
    const std::vector<std::string> logged(all.begin() + static_cast<long>(log_before), all.end());
    const std::string command = std::string(s.command) == "connect_and_launch"
                                    ? command_line(s.mode)
                                    : fmt::format(connect_texts::kLogUpgradeCommand, cfg_.host, s.mode);
    EXPECT_TRUE(in_order(logged, {command, flow_begin_line(s.mode)}));
  }
  expect_no_secret_shown(tool);
  expect_clean_exit(tool);
}

TEST_F(ConnectTest, ALocalPortOwnedByAnotherProgramFailsTheLaunch) {
  DevInvokeProcess tool;
  struct Case {
    const char* name;
    OwnerKind kind;
  };
  const Case kCases[] = {
      {"listener on 127.0.0.1", OwnerKind::Loopback},
      {"listener on every IPv4 address", OwnerKind::AnyIpv4},
      {"dual-stack listener on every IPv6 address", OwnerKind::AnyIpv6DualStack},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const uint16_t port = testing::free_local_port();
    PortOwner owner;
    if (!own_port(owner, c.kind, port)) {
      if (c.kind == OwnerKind::AnyIpv6DualStack) continue;  // no IPv6 here
      FAIL() << "cannot make the owner's socket";
    }
    RemoteConfig cfg = cfg_;
    cfg.local_port = port;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    for (const char* cmd : {"connect_and_launch", "upgrade_remote_server"}) {
      SCOPED_TRACE(cmd);
      const size_t lines_before = tool.progress_lines().size();
      const std::string text = error(tool, cmd, {{"cfg", cfg_json(cfg)}});
      const std::string prefix = fmt::format(tunnel_texts::kBindFailed, port, "");
      EXPECT_TRUE(text.starts_with(prefix)) << text;
      EXPECT_NE(text.find("Address already in use"), std::string::npos) << text;
      EXPECT_EQ(ok(tool, "cached_connection_status", {{"localPort", port}}), Json(nullptr));
      // The deployment went well; the launch never says it is connected.
      const auto lines = without_millis(tool.progress_lines());
      const std::vector<std::string> said(lines.begin() + static_cast<long>(lines_before), lines.end());
      EXPECT_TRUE(contains(said, "远端安装/复用检查 完成，用时 Nms")) << ::testing::PrintToString(said);
      EXPECT_FALSE(contains(said, "已连接：" + url)) << ::testing::PrintToString(said);
      for (const std::string& line : log_lines()) {
        EXPECT_EQ(line.find("connect flow ready"), std::string::npos) << line;
      }
    }

    // The port is still the owner's: a connection to it reaches the owner.
    const int client = connect_loopback(port);
    ASSERT_GE(client, 0);
    pollfd p{owner.fd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
    const int accepted = ::accept(owner.fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    if (accepted >= 0) ::close(accepted);
    ::close(client);
  }
  expect_no_secret_shown(tool);
  expect_clean_exit(tool);
}

TEST_F(ConnectTest, AFailedLaunchLeavesTheRunningTunnelAsItWas) {
  DevInvokeProcess tool;
  ok(tool, "connect_and_launch", {{"cfg", cfg_json(cfg_)}});
  const Json status = ok(tool, "cached_connection_status", {{"localPort", cfg_.local_port}});
  const int pid = health()["pid"].get<int>();

  struct Case {
    const char* name;
    void (*change)(RemoteConfig&);
    const char* error;  // how the error text begins
  };
  const Case kCases[] = {
      {"the SSH password is wrong and there is no key",
       [](RemoteConfig& c) {
         c.private_key = std::nullopt;
         c.password = kSshPassword;
       },
       ssh::texts::kAuthFailedPrefix},
      {"the install root cannot be created",
       [](RemoteConfig& c) { c.install_root = "/dev/null/orvane"; }, "failed to prepare remote directory: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoteConfig cfg = cfg_;
    c.change(cfg);
    for (const char* cmd : {"connect_and_launch", "upgrade_remote_server"}) {
      SCOPED_TRACE(cmd);
      const std::string text = error(tool, cmd, {{"cfg", cfg_json(cfg)}, {"forceRedeploy", false}});
      EXPECT_TRUE(text.starts_with(c.error)) << text;
      EXPECT_EQ(text.find(kSshPassword), std::string::npos) << text;
      EXPECT_EQ(text.find(kWebPassword), std::string::npos) << text;
      EXPECT_EQ(text.find(kToken), std::string::npos) << text;
      EXPECT_EQ(ok(tool, "cached_connection_status", {{"localPort", cfg_.local_port}}), status);
      EXPECT_EQ(health()["pid"], pid);
    }
  }
  expect_no_secret_shown(tool);
  expect_clean_exit(tool);
}

// An error reads the same whatever the passwords are: a one-letter or an
// everyday-word password never cuts pieces out of it (which would both garble
// it and show the password by the gaps).
TEST_F(ConnectTest, ErrorTextsStayWholeWhateverThePasswords) {
  DevInvokeProcess tool;
  struct Case {
    const char* name;
    void (*change)(RemoteConfig&);
  };
  const Case kCases[] = {
      {"the SSH port refuses the connection", [](RemoteConfig& c) { c.port = testing::free_local_port(); }},
      {"the install root cannot be created", [](RemoteConfig& c) { c.install_root = "/dev/null/orvane"; }},
  };
  const std::pair<const char*, const char*> kPasswords[] = {
      {"o", "e"}, {"directory", "remote"}, {"Connection", "refused"}, {"a", "failed"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoteConfig cfg = cfg_;
    c.change(cfg);
    const std::string plain = error(tool, "connect_and_launch", {{"cfg", cfg_json(cfg)}});
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain.find("<redacted>"), std::string::npos) << plain;
    for (const auto& [ssh_password, web_password] : kPasswords) {
      SCOPED_TRACE(ssh_password);
      cfg.password = ssh_password;  // the key is tried first and is taken
      cfg.auth_password = web_password;
      EXPECT_EQ(error(tool, "connect_and_launch", {{"cfg", cfg_json(cfg)}}), plain);
    }
  }
  expect_clean_exit(tool);
}

// Port 0 would give a tunnel on a port nobody learns under the address
// "http://127.0.0.1:0/", or a service told to listen on port 0 that every
// later quick connect redeploys; either is refused before the machine is
// touched, by every command that launches, upgrades or probes.
TEST_F(ConnectTest, PortZeroIsRefusedBeforeTheMachineIsTouched) {
  DevInvokeProcess tool;
  struct Case {
    const char* name;
    void (*change)(RemoteConfig&);
    std::vector<std::string> commands;
    const char* error;
  };
  const Case kCases[] = {
      {"localPort 0", [](RemoteConfig& c) { c.local_port = 0; }, {"connect_and_launch", "upgrade_remote_server"},
       "local port must be between 1 and 65535"},
      {"remotePort 0", [](RemoteConfig& c) { c.remote_port = 0; },
       {"connect_and_launch", "upgrade_remote_server", "probe_remote_server_version"},
       "remote port must be between 1 and 65535"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoteConfig cfg = cfg_;
    c.change(cfg);
    for (const auto& cmd : c.commands) {
      SCOPED_TRACE(cmd);
      EXPECT_EQ(error(tool, cmd, {{"cfg", cfg_json(cfg)}}), c.error);
    }
  }
  EXPECT_EQ(ok(tool, "cached_connection_status", {{"localPort", 0}}), Json(nullptr));
  EXPECT_EQ(ok(tool, "cached_connection_status", {{"localPort", cfg_.local_port}}), Json(nullptr));
  EXPECT_EQ(run("ls -A " + ssh::shell_quote(dir_)), "");
  for (const auto& line : log_lines()) {
    EXPECT_FALSE(line.starts_with("connect flow begin")) << line;
    EXPECT_EQ(line.find("SSH 连接"), std::string::npos) << line;
  }
  EXPECT_TRUE(server_->access_log().empty());
  expect_clean_exit(tool);
}

// A login whose shell start-up writes to standard error (a locale warning,
// a line of ~/.bashrc, which bash reads for every command sshd runs): the
// home, the probe's answer and the deployment come from standard output
// alone, and so does the checksum of an uploaded package, so a forced
// redeployment finds the packages there and does not upload them again. A
// sshd of the test's own gives the login a home of the test's with such a
// ~/.bashrc, the warning with and without a line end.
TEST_F(ConnectTest, AShellThatWarnsOnStandardErrorAtStartUpStillProbesAndConnects) {
  const char* kWarning = "bash: warning: setlocale: LC_ALL: cannot change locale (xx_XX.UTF-8)";
  for (const char* line_end : {"\\n", ""}) {
    SCOPED_TRACE(*line_end ? "warning with a line end" : "warning without a line end");
    testing::SshdVariant sshd(env_, {"SetEnv HOME=@PEER@/home"});
    const fs::path home = sshd.peer_dir() / "home";
    fs::create_directory(home);
    fs::permissions(home, fs::perms::all);
    std::ofstream(home / ".bashrc") << "printf '" << kWarning << line_end << "' >&2\n";
    fs::permissions(home / ".bashrc", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    RemoteConfig cfg = cfg_;
    cfg.port = sshd.port();
    cfg.install_root = "~/orvane";
    const std::string root = (home / "orvane").string();

    auto warned = ssh::open_ssh_session(cfg);
    ASSERT_TRUE(warned.has_value()) << display_desktop_error(warned.error());
    auto probe = ssh::run_remote_command(*warned, "true");
    ASSERT_TRUE(probe.has_value());
    ASSERT_NE(probe->output.find(kWarning), std::string::npos) << "the shell did not warn: " << sshd.log();
    auto resolved = ssh::resolve_remote_home(*warned);
    ASSERT_TRUE(resolved.has_value()) << display_desktop_error(resolved.error());
    EXPECT_EQ(*resolved, home.string());

    {
      DevInvokeProcess tool;
      EXPECT_EQ(ok(tool, "probe_remote_server_version", {{"cfg", cfg_json(cfg)}}),
                Json({{"healthy", false}, {"installed_version", nullptr}, {"latest_version", "1.0.0"}}));
      const Json first = ok(tool, "connect_and_launch", {{"cfg", cfg_json(cfg)}});
      EXPECT_EQ(first["installRoot"], root);
      EXPECT_EQ(fetch(url_).status, 200);
      EXPECT_GE(count_if(tool.progress_lines(), is_upload_progress), 2) << "the first launch uploads both packages";
      EXPECT_EQ(ok(tool, "probe_remote_server_version", {{"cfg", cfg_json(cfg)}}),
                Json({{"healthy", true}, {"installed_version", "1.0.0"}, {"latest_version", "1.0.0"}}));
      EXPECT_EQ(ok(tool, "connect_and_launch", {{"cfg", cfg_json(cfg)}})["log"],
                "quick connect: service running at v1.0.0\n");

      const size_t shown_before = tool.progress_lines().size();
      const size_t logged_before = log_lines().size();
      ok(tool, "connect_and_launch", {{"cfg", cfg_json(cfg)}, {"forceRedeploy", true}});
      EXPECT_EQ(fetch(url_).status, 200);
      const auto all_shown = tool.progress_lines();
      const std::vector<std::string> shown(all_shown.begin() + static_cast<long>(shown_before), all_shown.end());
      const auto all_logged = log_lines();
      const std::vector<std::string> logged(all_logged.begin() + static_cast<long>(logged_before), all_logged.end());
      EXPECT_TRUE(contains(shown, texts::kForceSplit));
      EXPECT_EQ(count_if(shown, is_upload_progress), 0) << fmt::format("{}", fmt::join(shown, "\n"));
      EXPECT_EQ(count_if(shown, is_upload_skipped), 2) << fmt::format("{}", fmt::join(shown, "\n"));
      EXPECT_EQ(count_if(logged, is_upload_skipped_log), 2) << fmt::format("{}", fmt::join(logged, "\n"));
      expect_no_secret_shown(tool);
      expect_clean_exit(tool);
    }
    // The service this case started ends with it.
    const std::string pid_file = ssh::shell_quote(root + "/run/service.pid");
    run("[ -f " + pid_file + " ] && kill $(cat " + pid_file + ") 2>/dev/null; sleep 0.2; true");
  }
}

TEST_F(ConnectTest, TheBackgroundSyncPostsTheProfilesIntoTheNewService) {
  OpenPort open;
  const uint16_t closed = testing::free_local_port();
  const Json profiles = Json::array({ssh_profile("本机", "local", 22, "alice", std::nullopt, kWebPassword),
                                     ssh_profile("open box", "ssh", open.port(), "alice", kSshPassword),
                                     ssh_profile("closed box", "ssh", closed, "bob")});

  DevInvokeProcess tool;
  ok(tool, "connect_and_launch", {{"cfg", cfg_json(cfg_)}, {"forceRedeploy", false}, {"profiles", profiles}});
  const std::string summary = "已同步 2 个 SSH 机器到 Orvane，检测成功 1 个，失败 1 个";
  ASSERT_TRUE(tool.wait_for_line(summary, 120s));

  const Page list = fetch(url_ + "api/orvane/settings/ssh_hosts?desktop_token=" + kToken,
                          {{"X-Orvane-Desktop-Token", kToken}});
  ASSERT_EQ(list.status, 200);
  const Json hosts = Json::parse(list.body, nullptr, false);
  ASSERT_TRUE(hosts.is_array() && hosts.size() == 2u) << list.body;
  EXPECT_EQ(hosts[0]["name"], "open box");
  EXPECT_EQ(hosts[0]["port"], open.port());
  EXPECT_EQ(hosts[0]["has_password"], true);
  EXPECT_EQ(hosts[1]["name"], "closed box");
  EXPECT_TRUE(contains(log_lines(), summary));

  // upgrade_remote_server starts no sync, and a launch without profiles
  // neither: the list stays as it is.
  ok(tool, "upgrade_remote_server", {{"cfg", cfg_json(cfg_)}});
  ok(tool, "connect_and_launch", {{"cfg", cfg_json(cfg_)}, {"profiles", nullptr}});
  expect_no_secret_shown(tool);
  expect_clean_exit(tool);
  const auto lines = tool.progress_lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), summary), 1);
}

TEST_F(ConnectTest, TheEndOfInputStopsTunnelsAndARunningSync) {
  // Four machines whose checks each take the service 3 s: the sync is still
  // running when the input ends.
  // The fixture service's reachability check of a machine there waits for
  // its own 3 s time-out: a sync run kept busy without traffic off 127.0.0.1.
  testing::UnansweredPort busy;
  Json profiles = Json::array();
  for (const char* user : {"u1", "u2", "u3", "u4"}) {
    profiles.push_back(ssh_profile(user, "ssh", busy.port(), user));
  }
  DevInvokeProcess tool;
  ok(tool, "connect_and_launch", {{"cfg", cfg_json(cfg_)}, {"profiles", profiles}});

  // Wait until the machines exist in the service: the checks are under way.
  const std::string list_url = url_ + "api/orvane/settings/ssh_hosts?desktop_token=" + kToken;
  Json hosts;
  for (int i = 0; i < 300; ++i) {
    const Page list = fetch(list_url, {{"X-Orvane-Desktop-Token", kToken}});
    hosts = Json::parse(list.body, nullptr, false);
    if (hosts.is_array() && hosts.size() == 4u) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(hosts.is_array() && hosts.size() == 4u) << hosts.dump();

  // A connection through the tunnel with a request still on its way.
  const int client = connect_loopback(cfg_.local_port);
  ASSERT_GE(client, 0);
  const std::string partial = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  ASSERT_EQ(::send(client, partial.data(), partial.size(), MSG_NOSIGNAL), static_cast<ssize_t>(partial.size()));

  expect_clean_exit(tool);
  // The relay is gone with the program: the client sees its connection end.
  pollfd p{client, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  char buf[256];
  EXPECT_LE(::recv(client, buf, sizeof buf, 0), 0);
  ::close(client);
  // Stopped, the sync reported nothing; and nobody listens on the port now.
  for (const auto& line : tool.progress_lines()) EXPECT_FALSE(line.starts_with("已同步")) << line;
  EXPECT_LT(connect_loopback(cfg_.local_port), 0);
}

// The program's shutdown while the package upload waits on a remote scp that
// has stopped taking data: the deployment's session is shut down, so the
// call answers and every thread is joined within the shutdown's bound
// instead of waiting out the session's 30 s I/O time-out. The stub scp goes
// first on the PATH of a sshd of the test's own.
TEST_F(ConnectTest, ShutdownDuringAStalledUploadJoinsEveryThreadInTime) {
  write_remote(dir_ + "/bin/scp",
               "#!/bin/sh\nprintf '\\0'; read -r header; printf '\\0'; echo $$ >> \"$STUB_DIR/pids\"; exec sleep 60\n");
  run("chmod 755 " + quoted("bin/scp"));
  testing::SshdVariant sshd(env_, {"SetEnv PATH=" + dir_ + "/bin:/usr/local/bin:/usr/bin:/bin STUB_DIR=" + dir_});
  RemoteConfig cfg = cfg_;
  cfg.port = sshd.port();

  HeadlessHost host;
  std::promise<void> uploading;
  std::atomic<bool> upload_seen = false;
  host.on_event = [&](const HeadlessHost::Event& e) {
    if (e.payload.is_string() && e.payload.get<std::string>().starts_with(texts::kUploadProgressPrefix) &&
        !upload_seen.exchange(true)) {
      uploading.set_value();
    }
  };
  Program program(host);
  auto answer = std::make_shared<std::promise<Reply>>();
  auto answered = answer->get_future();
  Call call;
  call.name = "connect_and_launch";
  call.payload = Json{{"cfg", cfg_json(cfg)}};
  call.respond = [answer](Reply r) { answer->set_value(std::move(r)); };
  ASSERT_TRUE(program.dispatcher().dispatch_command(std::move(call)));
  ASSERT_EQ(uploading.get_future().wait_for(120s), std::future_status::ready) << "the upload never began";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(program.shutdown()) << "a thread was still running at the end of the shutdown's bound";
  EXPECT_LT(std::chrono::steady_clock::now() - start, Program::kShutdownBound);
  ASSERT_EQ(answered.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(answered.get().has_value());
}

// The program's shutdown while the version probe opens its session: through
// a link that froze before the server's greeting (a handshake that never
// finishes), and to a host that drops connection attempts (a TCP connect the
// system would retry for minutes). The probe's session watches the shutdown
// as the deployment's does, so the call is answered and every thread joined
// within the shutdown's bound, instead of the session's 30 s I/O time-out or
// the system's connect retries.
TEST_F(ConnectTest, ShutdownWhileTheProbeOpensItsSessionAnswersTheCallInTime) {
  testing::TcpRelay frozen(static_cast<uint16_t>(env_.port()));
  frozen.freeze();
  testing::UnansweredPort silent;
  struct Case {
    const char* name;
    uint16_t port;
    std::function<bool()> begun;
  };
  const Case cases[] = {
      {"frozen before the greeting", frozen.port(), [&] { return frozen.connections() > 0; }},
      {"connect never answered", silent.port(), [&] { return silent.attempts_waiting() > 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteConfig cfg = cfg_;
    cfg.port = c.port;
    HeadlessHost host;
    Program program(host);
    auto answered = testing::dispatch_in_flight(program, "probe_remote_server_version", Json{{"cfg", cfg_json(cfg)}});
    ASSERT_TRUE(testing::wait_until(c.begun)) << "the probe never connected";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(program.shutdown()) << "a thread was still running at the end of the shutdown's bound";
    EXPECT_LT(std::chrono::steady_clock::now() - start, Program::kShutdownBound);
    ASSERT_EQ(answered.wait_for(0s), std::future_status::ready) << "the call was never answered";
    const Reply reply = answered.get();
    ASSERT_FALSE(reply.has_value()) << reply->dump();
    EXPECT_EQ(reply.error(), kShuttingDownText);
  }
}

// connect_local_service with the real SSH host list sync: the profiles go
// into the local service it has just started, inside the command, before its
// answer; profiles the sync cannot read reject the call before anything runs.
TEST(ConnectLocalService, SynchronisesTheProfilesIntoTheServiceItStarted) {
  testing::TempHome home;
  testing::ScopedEnv no_dev_package("ORVANE_DEV_DEV_RELEASE_PACKAGE", nullptr);
  testing::TestReleaseServer server(testing::service_packages(), "v1");
  testing::ScopedEnv release_env("ORVANE_DEV_RELEASE_SERVER", server.host_port());
  const uint16_t port = testing::free_local_port();
  const fs::path root = home.path() / "local-svc";
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  OpenPort open;
  const Json cfg = {{"installRoot", "~/local-svc"}, {"localPort", port}};

  {
    DevInvokeProcess tool;
    // A list the sync cannot read: rejected before the body, nothing installed.
    const Json bad = tool.call("connect_local_service",
                               {{"cfg", cfg}, {"profiles", Json::array({Json{{"name", "x"}, {"kind", "ssh"}}})}});
    ASSERT_TRUE(bad.contains("error")) << bad.dump();
    EXPECT_EQ(bad["error"], "invalid args `profiles` for command `connect_local_service`: missing field `config`");
    EXPECT_FALSE(fs::exists(root));

    const Json answer = tool.call(
        "connect_local_service",
        {{"cfg", cfg}, {"profiles", Json::array({ssh_profile("open box", "ssh", open.port(), "alice", kSshPassword)})}});
    EXPECT_TRUE(answer.contains("ok")) << answer.dump();
    const std::string summary = "已同步 1 个 SSH 机器到 Orvane，检测成功 1 个，失败 0 个";
    const std::string connected = fmt::format(local_texts::kConnected, url);
    ASSERT_TRUE(tool.wait_for_line(connected, 30s));
    EXPECT_TRUE(in_order(tool.progress_lines(), {summary, connected}));

    const std::string token = testing::read_text(home.app_data() / "desktop-token").substr(0, 43);
    const Page list = fetch(url + "api/orvane/settings/ssh_hosts?desktop_token=" + token,
                            {{"X-Orvane-Desktop-Token", token}});
    ASSERT_EQ(list.status, 200);
    const Json hosts = Json::parse(list.body, nullptr, false);
    ASSERT_TRUE(hosts.is_array() && hosts.size() == 1u) << list.body;
    EXPECT_EQ(hosts[0]["name"], "open box");
    EXPECT_EQ(hosts[0]["port"], open.port());

    ASSERT_TRUE(tool.finish(20s));
    EXPECT_EQ(tool.exit_code(), 0);
    const std::string log = testing::read_text(home.app_data() / "desktop.log");
    for (const std::string& text : {log, tool.error_output()}) {
      EXPECT_EQ(text.find(token), std::string::npos);
      EXPECT_EQ(text.find(kSshPassword), std::string::npos);
    }
  }
  if (auto pid = testing::service_pid(root)) {
    EXPECT_TRUE(testing::end_process(*pid));
  }
}

}  // namespace
}  // namespace orvane::launch
