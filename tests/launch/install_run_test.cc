// Install-script runs on the test sshd: the script's environment, secrets
// kept out of the process list, output and exit status, heartbeats, and the
// two ways a run could hang (a service holding the output open, a dead link).
#include "launch/install_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/desktop_log.h"
#include "launch/remote_state.h"
#include "remote_rig.h"
#include "secret_forms.h"
#include "ssh/texts.h"
#include "ssh/tcp_relay.h"
#include "support/in_order.h"
#include "support/wait_until.h"
#include "util/json.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;
using testing::progress_lines;

const std::string kInstallToken = "Zx8_token-of-the-desktop-0123456789abcdefghi";
const std::string kPassword = " pa'ss\"$(id) w\\ord \n ü ";

// Dumps the script's environment and arguments as JSON into <root>/<name>.
const char kDumpEnv[] =
    "python3 -c 'import json,os,sys; json.dump({\"env\": dict(os.environ), \"argv\": sys.argv[2:]}, "
    "open(sys.argv[1], \"w\"))' \"${ORVANE_DEV_INSTALL_ROOT%/}/$DUMP_NAME\" \"$0\" \"$@\"\n";

class InstallRunTest : public testing::RemoteRigTest {
 protected:
  void SetUp() override {
    RemoteRigTest::SetUp();
    cfg_.auth_username = "  alice ";
    cfg_.auth_password = kPassword;
    cfg_.remote_port = 8765;
  }

  // Puts `body` in place as the install script of <dir>/pkg.
  void script(const std::string& body) { write_remote(dir_ + "/pkg/orvane_dev/scripts/install_remote.sh", body); }

  InstallCommand values(bool split, bool login) {
    InstallCommand v;
    v.install_root = dir_ + "/";
    v.port = cfg_.remote_port;
    v.desktop_token = kInstallToken;
    v.script_dir = dir_ + "/pkg";
    if (split) v.split = SplitInstallValues{dir_ + "/runtime/rt", "app-sha", "rt-sha", ""};
    if (login) v.login = install_login(cfg_);
    return v;
  }

  std::expected<InstallRunResult, DesktopError> run_install(ssh::BlockingSshSession& session, const InstallCommand& v,
                                                            HeadlessHost& host, const InstallRunTimings& t = {}) {
    auto inv = build_install_command(v);
    EXPECT_TRUE(inv.has_value());
    return run_remote_install_script(session, *inv, host, t);
  }

  Json remote_json(const std::string& relative) { return Json::parse(run("cat " + quoted(relative))); }

  // Every secret of the run must be absent from `text`.
  void expect_no_secret(const std::string& text, const std::string& where) {
    for (const std::string& secret : {kInstallToken, std::string("pa'ss"), compute_auth_hash(cfg_).value()}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " carries a secret";
    }
  }
};

TEST_F(InstallRunTest, TheScriptGetsExactlyTheInstallEnvironment) {
  script(kDumpEnv);
  // The login environment of a plain command on the same machine.
  run("python3 -c 'import json,os; json.dump(dict(os.environ), open(\"'" + dir_ + "'/login.json\", \"w\"))'");
  const Json login = remote_json("login.json");

  struct Case {
    bool split;
    bool login;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(std::string(c.split ? "split" : "full") + (c.login ? "+login" : ""));
    auto v = values(c.split, c.login);
    // DUMP_NAME travels like the public values, in front of the command.
    auto inv = build_install_command(v);
    ASSERT_TRUE(inv.has_value());
    inv->command = "DUMP_NAME=env.json " + inv->command;
    auto r = run_remote_install_script(*session_, *inv, host_);
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    ASSERT_EQ(r->exit_status, 0) << r->output;

    Json dumped = remote_json("env.json");
    EXPECT_EQ(dumped["argv"], Json::array({dir_ + "/pkg/orvane_dev/scripts/install_remote.sh"}));
    Json expected = {
        {"ORVANE_DEV_INSTALL_ROOT", dir_ + "/"},
        {"ORVANE_DEV_PORT", "8765"},
        {"ORVANE_DEV_HOST", "127.0.0.1"},
        {"ORVANE_DEV_RESTART", "1"},
        {"ORVANE_AUTH_COOKIE_SAMESITE", "lax"},
        {"ORVANE_DESKTOP_TOKEN", kInstallToken},
        {"ORVANE_DEV_DESKTOP_RUNTIME_MARKER", "cookie-samesite-lax-v1"},
    };
    if (c.split) {
      expected["ORVANE_DEV_RUNTIME_ROOT"] = dir_ + "/runtime/rt";
      expected["ORVANE_DEV_APP_SHA"] = "app-sha";
      expected["ORVANE_DEV_RUNTIME_SHA"] = "rt-sha";
      expected["ORVANE_DEV_REQUIREMENTS_SHA"] = "";
    }
    if (c.login) {
      expected["ORVANE_AUTH_USER"] = "alice";
      expected["ORVANE_AUTH_PASSWORD"] = kPassword;
      expected["ORVANE_DEV_AUTH_HASH"] = compute_auth_hash(cfg_).value();
    }
    // Everything else is the login environment, apart from shell bookkeeping.
    Json rest = Json::object();
    Json install = Json::object();
    for (const auto& [key, value] : dumped["env"].items()) {
      if (key == "SHLVL" || key == "_" || key == "DUMP_NAME") continue;
      (key.starts_with("ORVANE_") ? install : rest)[key] = value;
    }
    Json login_rest = Json::object();
    for (const auto& [key, value] : login.items()) {
      if (key != "SHLVL" && key != "_") login_rest[key] = value;
    }
    // Compared as sets of pairs: the order of the environment is nobody's.
    EXPECT_EQ(nlohmann::json::parse(install.dump()), nlohmann::json::parse(expected.dump()));
    EXPECT_EQ(nlohmann::json::parse(rest.dump()), nlohmann::json::parse(login_rest.dump()));
  }
}

// Samples the command lines of the test account's processes, which any user
// of the machine can read, until it is stopped; owns its thread.
class ProcessListSampler {
 public:
  // The processes of `user` alone: the other build's tests, which run beside
  // this one under an account of their own, put this token on command lines
  // on purpose (the control below).
  explicit ProcessListSampler(const std::string& user)
      : command_("ps -u " + ssh::shell_quote(user) + " -o args="), thread_([this] { loop(); }) {}
  ~ProcessListSampler() { stop(); }

  // Waits until `count` samples hold `needle` (true) or `bound` has passed
  // (false). A busy machine can take seconds between two samples, so this
  // waits for the samples, not for a time.
  bool wait_for(const std::string& needle, size_t count,
                std::chrono::milliseconds bound = orvane::testing::kStateBound) {
    std::unique_lock lock(mu_);
    return sampled_.wait_for(lock, bound, [&] { return samples_with(samples_, needle) >= count; });
  }

  const std::vector<std::string>& stop() {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mu_);
        done_ = true;
      }
      sampled_.notify_all();
      thread_.join();
    }
    return samples_;
  }

 private:
  static size_t samples_with(const std::vector<std::string>& samples, const std::string& needle) {
    return static_cast<size_t>(std::count_if(samples.begin(), samples.end(), [&](const std::string& s) {
      return s.find(needle) != std::string::npos;
    }));
  }

  void loop() {
    for (;;) {
      FILE* ps = ::popen(command_.c_str(), "r");
      std::string text;
      char buf[4096];
      for (size_t n; ps != nullptr && (n = std::fread(buf, 1, sizeof buf, ps)) > 0;) text.append(buf, n);
      if (ps != nullptr) ::pclose(ps);
      std::unique_lock lock(mu_);
      samples_.push_back(std::move(text));
      sampled_.notify_all();
      if (sampled_.wait_for(lock, 20ms, [this] { return done_; })) return;
    }
  }

  const std::string command_;
  std::mutex mu_;
  std::condition_variable sampled_;
  bool done_ = false;                 // guarded by mu_
  std::vector<std::string> samples_;  // guarded by mu_ until the thread is joined
  std::thread thread_;
};

TEST_F(InstallRunTest, NoSecretShowsInTheProcessListWhileTheScriptRuns) {
  // The script runs until the test makes the file "go", which it does once
  // the sampler has seen what it looks for. The wait has a bound of its own,
  // so a script the test never lets go ends all the same.
  script("for i in $(seq 1200); do [ -e " + quoted("go") + " ] && break; sleep 0.05; done\n"
         "echo '[install] done'\n");
  const std::string script_path = dir_ + "/pkg/orvane_dev/scripts/install_remote.sh";
  auto other = ssh::open_ssh_session(cfg_);
  ASSERT_TRUE(other.has_value()) << display_desktop_error(other.error());
  // Runs `body` on a thread while the script waits; lets the script go once
  // `needle` shows in `count` samples (or the bound passes) and returns
  // whether it did.
  auto until_sampled = [&](ProcessListSampler& sampler, const std::string& needle, size_t count, auto body) {
    std::thread running(body);
    const bool seen = sampler.wait_for(needle, count);
    auto go = ssh::run_remote_command(*other, "touch " + quoted("go"));
    EXPECT_TRUE(go && go->exit_status == 0);
    running.join();
    (void)ssh::run_remote_command(*other, "rm -f " + quoted("go"));
    return seen;
  };

  // The control: values assigned on the command line are there for all to
  // read while the script runs, so the sampler can see a leak.
  {
    ProcessListSampler sampler(env_.user());
    const bool seen = until_sampled(sampler, kInstallToken, 1, [&] {
      run("ORVANE_DESKTOP_TOKEN=" + ssh::shell_quote(kInstallToken) + " bash " + ssh::shell_quote(script_path) +
          "; true");
    });
    ASSERT_TRUE(seen) << "the sampler cannot see command lines";
  }

  // The install run, sampled from before it starts until it has ended, and
  // for a good number of samples while its script runs.
  ProcessListSampler sampler(env_.user());
  std::expected<InstallRunResult, DesktopError> r = std::unexpected(DesktopError::framework("not run"));
  EXPECT_TRUE(until_sampled(sampler, script_path, 3, [&] { r = run_install(*session_, values(true, true), host_); }))
      << "the sampler never saw the install running";
  const auto& samples = sampler.stop();
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(r->exit_status, 0);
  for (const auto& sample : samples) expect_no_secret(sample, "the process list");
  for (const auto& line : progress_lines(host_)) expect_no_secret(line, "a progress line");
  std::ifstream log(home_.app_data() / "desktop.log");
  std::stringstream text;
  text << log.rdbuf();
  expect_no_secret(text.str(), "desktop.log");
}

TEST_F(InstallRunTest, StatusOutputAndShownLines) {
  struct Case {
    const char* body;
    int32_t status;
    std::vector<std::string> in_output;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"printf 'Collecting a\\nchatter\\n'; sleep 0.2; printf 'ERROR: x\\n' >&2; sleep 0.2; printf Done; exit 3", 3,
       {"Collecting a\nchatter\n", "ERROR: x\n", "Done"},
       {"远端安装: Collecting a", "远端安装: ERROR: x", "远端安装: Done"}},
      {"kill -TERM $$", 143, {}, {}},
      {"echo '[install] ok'", 0, {"[install] ok\n"}, {"远端安装: [install] ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HeadlessHost host;
    script(c.body);
    auto r = run_install(*session_, values(false, true), host);
    ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
    EXPECT_EQ(r->exit_status, c.status);
    for (const auto& part : c.in_output) EXPECT_NE(r->output.find(part), std::string::npos) << r->output;
    EXPECT_EQ(progress_lines(host), c.lines);
    EXPECT_EQ(r->output.find(kInstallToken), std::string::npos);
  }
  // A missing script is bash's failure, reported like any other.
  HeadlessHost host;
  auto v = values(false, false);
  v.script_dir = dir_ + "/nowhere";
  auto r = run_install(*session_, v, host);
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(r->exit_status, 127);
  // The session goes on serving the deployment.
  EXPECT_EQ(run("printf ok"), "ok");
}

// The script is given the desktop token, and a service may well print the
// address it serves, token and all. However the run ends, the token reaches
// neither the returned output, nor the error text, nor a shown line.
TEST_F(InstallRunTest, ATokenUrlTheScriptPrintsNeverLeavesTheRun) {
  const std::string url = "http://127.0.0.1:8765/?desktop_token=" + kInstallToken;
  const std::string redacted = redact_url_for_log(url);
  ASSERT_EQ(redacted.find(kInstallToken), std::string::npos);
  // The URL on a shown line of each stream, then as an unfinished last line
  // (after a pause, so the streams' reads do not join it to another line).
  const std::string prints =
      "url=\"http://127.0.0.1:$ORVANE_DEV_PORT/?desktop_token=$ORVANE_DESKTOP_TOKEN\"\n"
      "echo \"[install] serving $url\"\necho \"ERROR: see $url\" >&2\nsleep 0.3\nprintf %s \"$url\"\n";
  const std::vector<std::string> shown = {"远端安装: [install] serving " + redacted,
                                          "远端安装: ERROR: see " + redacted, "远端安装: " + redacted};

  struct Case {
    const char* name;
    std::string command;  // replaces the wrapper and script when not empty
    std::string ending;   // of the script
    std::string error;    // the error text's beginning; empty: the run returns
  };
  const Case cases[] = {
      {"exit status", "", "exit 3", ""},
      {"wrapper killed", "", "kill -9 $PPID", std::string(ssh::texts::kKilledBySignal) + "KILL: "},
      // The end report begins (the nonce) and never completes.
      // The URL read from a file: on the command line it would show in the
      // process list that a test running beside this one samples.
      {"no exit status",
       "IFS= read -r -d '' n; url=$(cat " + quoted("url") + "); echo \"[install] serving $url\"; " +
           "echo \"ERROR: see $url\" >&2; sleep 0.3; printf %s \"$url\"; sleep 0.3; printf '%s ' \"$n\"; sleep 2",
       "", texts::kInstallNoExitStatus},
  };
  write_remote(dir_ + "/url", url);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessHost host;
    script(prints + c.ending + "\n");
    auto inv = build_install_command(values(false, true));
    ASSERT_TRUE(inv.has_value());
    if (!c.command.empty()) inv->command = c.command;
    InstallRunTimings timings;
    timings.end_report_wait = 300ms;
    auto r = run_remote_install_script(*session_, *inv, host, timings);

    std::string text;
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
      EXPECT_EQ(r->exit_status, 3);
      text = r->output;
    } else {
      ASSERT_FALSE(r.has_value()) << r->output;
      text = display_desktop_error(r.error());
      EXPECT_TRUE(text.starts_with(c.error)) << text;
    }
    EXPECT_EQ(text.find(kInstallToken), std::string::npos) << text;
    for (const std::string& what : {"[install] serving " + redacted + "\n", "ERROR: see " + redacted + "\n"}) {
      EXPECT_NE(text.find(what), std::string::npos) << text;
    }
    EXPECT_TRUE(text.ends_with(redacted)) << text;
    const auto lines = progress_lines(host);
    for (const auto& line : shown) EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    for (const auto& line : lines) EXPECT_EQ(line.find(kInstallToken), std::string::npos) << line;
  }
}

// The run knows every secret it hands the script: each is blanked wherever
// the script prints it and however it is spelled, in the shown lines, the
// returned output (which the failure texts quote) and desktop.log.
TEST_F(InstallRunTest, EverySecretTheRunHandsOverIsBlankedInEveryForm) {
  ASSERT_EQ(kPassword, testing::kSecretFormsPassword);
  script(std::string(testing::kPrintSecretForms) + "exit 3\n");
  HeadlessHost host;
  auto r = run_install(*session_, values(false, true), host);
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(r->exit_status, 3);

  std::vector<std::string> want;
  for (const auto& line : testing::secret_form_lines()) want.push_back(texts::kRemoteInstallPrefix + line);
  const auto lines = progress_lines(host);
  EXPECT_TRUE(testing::in_order(lines, want)) << ::testing::PrintToString(lines);
  for (const auto& line : testing::secret_form_lines()) EXPECT_NE(r->output.find(line + "\n"), std::string::npos) << line;
  EXPECT_NE(r->output.find(testing::kTracedHeader), std::string::npos) << r->output;

  std::ifstream log(home_.app_data() / "desktop.log");
  std::stringstream log_text;
  log_text << log.rdbuf();
  for (const auto& needle : testing::secret_form_needles(kInstallToken)) {
    EXPECT_EQ(r->output.find(needle), std::string::npos) << needle << " in\n" << r->output;
    for (const auto& line : lines) EXPECT_EQ(line.find(needle), std::string::npos) << needle << " in " << line;
    EXPECT_EQ(log_text.str().find(needle), std::string::npos) << needle << " in desktop.log";
  }
  expect_no_secret(r->output, "the output");
}

TEST_F(InstallRunTest, AServiceThatKeepsTheOutputOpenDoesNotHoldTheRun) {
  // The "service" inherits the script's stdout and stderr and outlives it.
  script("sleep 120 &\necho $! >> \"${ORVANE_DEV_INSTALL_ROOT%/}/pids\"\necho '[install] service started'\n"
         "echo 'on stderr' >&2\n");
  const auto start = std::chrono::steady_clock::now();
  auto r = run_install(*session_, values(false, true), host_);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_NE(r->output.find("[install] service started\n"), std::string::npos);
  EXPECT_NE(r->output.find("on stderr\n"), std::string::npos);
  // Nothing but the script's two lines: no end report, nothing of the service.
  std::vector<std::string> lines;
  std::istringstream in(r->output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"[install] service started", "on stderr"})) << r->output;
  EXPECT_LT(took, 15s);
  EXPECT_EQ(progress_lines(host_), std::vector<std::string>{"远端安装: [install] service started"});
  EXPECT_EQ(run("printf ok"), "ok");
}

// The wrapper ends without its end report while a process the script
// started holds the output open: the server's exit report ends the run
// (before, it went on showing heartbeats for as long as that process lived).
TEST_F(InstallRunTest, AWrapperThatEndsWithoutItsReportEndsTheRunThoughTheOutputIsHeld) {
  const std::string hold = "sleep 30 & echo $! >> " + quoted("pids") + "\n";
  struct Case {
    const char* name;
    std::string command;  // replaces the wrapper and script when not empty
    std::string error;    // empty: the run returns status 5
  };
  const Case cases[] = {
      {"killed by a signal", "", std::string(ssh::texts::kKilledBySignal) + "KILL: [install] service started\n"},
      {"exit status only", hold + "echo '[install] service started'; exit 5", ""},
  };
  script(hold + "echo '[install] service started'\nkill -9 $PPID\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeadlessHost host;
    auto inv = build_install_command(values(false, true));
    ASSERT_TRUE(inv.has_value());
    if (!c.command.empty()) inv->command = c.command;
    InstallRunTimings timings;
    timings.held_output_grace = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_remote_install_script(*session_, *inv, host, timings);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
      EXPECT_EQ(r->exit_status, 5);
      EXPECT_EQ(r->output, "[install] service started\n");
    } else {
      ASSERT_FALSE(r.has_value()) << r->output;
      EXPECT_EQ(display_desktop_error(r.error()), c.error);
    }
    // Far below the holder's 30 s.
    EXPECT_LT(took, 15s);
    EXPECT_EQ(progress_lines(host), std::vector<std::string>{"远端安装: [install] service started"});
    EXPECT_EQ(run("printf ok"), "ok");
  }
}

TEST_F(InstallRunTest, HeartbeatsWhileTheScriptIsSilent) {
  script("sleep 2.4\n");
  InstallRunTimings timings;
  timings.heartbeat_interval = 1s;
  auto r = run_install(*session_, values(false, false), host_, timings);
  ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
  EXPECT_EQ(progress_lines(host_), (std::vector<std::string>{"远端安装: 仍在执行...", "远端安装: 仍在执行..."}));
}

// The link dies once the script has printed a line; the run ends within the
// keepalive bounds instead of waiting for a script that may run for hours.
// Its live twin, with the same timings and a script as quiet for longer than
// those bounds, runs to its end.
TEST_F(InstallRunTest, ADeadLinkEndsTheRunWithinTheKeepaliveBounds) {
  struct Case {
    const char* name;
    bool freeze;
  };
  for (const Case c : {Case{"frozen", true}, Case{"live", false}}) {
    SCOPED_TRACE(c.name);
    const auto timings = dead_link_timings();
    auto [relay, via, session] = open_relayed(timings);
    ASSERT_TRUE(session.has_value());
    const auto interval = session->timings().keepalive_interval;
    // Quiet for longer than a silent server is given.
    const auto quiet = (timings.max_unanswered_keepalives + 2) * interval;
    script(fmt::format("echo '[install] waiting'\nsleep {}\necho '[install] done'\n", quiet.count()));
    HeadlessHost host;
    std::optional<std::chrono::steady_clock::time_point> frozen_at;
    host.on_event = [&](const HeadlessHost::Event&) {
      if (!c.freeze || frozen_at) return;
      relay->freeze();
      frozen_at = std::chrono::steady_clock::now();
    };

    auto r = run_install(*session, values(false, true), host);
    const auto ended = std::chrono::steady_clock::now();
    session.reset();
    if (!c.freeze) {
      ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
      EXPECT_EQ(r->exit_status, 0);
      EXPECT_EQ(progress_lines(host), (std::vector<std::string>{"远端安装: [install] waiting", "远端安装: [install] done"}));
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), DesktopErrorKind::Io) << display_desktop_error(r.error());
    ASSERT_TRUE(frozen_at.has_value());
    // A request is given a whole interval; at the latest, the server is found
    // (max + 1) intervals after it fell silent. The rest is slack.
    EXPECT_GE(ended - *frozen_at, interval);
    EXPECT_LT(ended - *frozen_at, (timings.max_unanswered_keepalives + 1) * interval + 1500ms);
  }
}

}  // namespace
}  // namespace orvane::launch
