// The fixture service packages (tests/fixtures/service_package) installed on
// the test sshd through the upload and the install run, the way the
// deployments do it, and read back through the remote state readers and the
// version probe: the package keeps the install contract that the reuse checks
// rely on.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <filesystem>
#include <fstream>

#include "launch/install_run.h"
#include "launch/package_upload.h"
#include "launch/remote_state.h"
#include "launch/version_probe.h"
#include "remote_rig.h"
#include "support/release_server.h"
#include "util/json.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;
using testing::progress_lines;

// Goes into every install through values(). The probe test later searches the process list for
// this exact text, so it has to stay distinctive enough not to turn up there by chance.
const std::string kPackageToken = "fixture-token-0123456789-abcdefghijklmnopqr";

// A deployment here is upload, unpack with a remote shell command, then install() with the script
// directory of the unpacked package. What one deployment leaves under dir_ and its running service
// stay for the next one in the same test, so the order of the steps inside a test matters. The
// login is read from cfg_ on each deployment, so a test changes it by editing cfg_ before
// deploying again.
class ServicePackageTest : public testing::RemoteRigTest {
 protected:
  void SetUp() override {
    RemoteRigTest::SetUp();
    const char* packages = std::getenv("ORVANE_SERVICE_PACKAGES");
    // GTEST_FAIL returns from SetUp, so the null pointer never reaches the path below, and gtest
    // then skips the test body.
    if (packages == nullptr) GTEST_FAIL() << "no ORVANE_SERVICE_PACKAGES: run through ctest (fixture service_packages)";
    packages_ = packages;
    std::ifstream index(packages_ / "index.json");
    index_ = Json::parse(index);
    // One port serves the whole test, so a second deployment has to take it over from the instance
    // that is already running.
    cfg_.remote_port = testing::free_local_port();
    cfg_.auth_username = "alice";
    // The space and the single quote make the password depend on correct quoting on its way to the
    // script. The leak checks below search for its first part, "s3cret", which no quoting alters.
    cfg_.auth_password = "s3cret pass'word";
  }

  // Keys are the package kind and version, such as "server-1.0.0", "app-1.1.0" or "runtime-1.0.0".
  std::filesystem::path package(const std::string& key) {
    return packages_ / "common/packages" / index_[key]["file"].get<std::string>();
  }
  // The digest comes from the index and is not computed from the file. It names the split
  // directories and is also what the recorded sha256 files are compared with.
  std::string sha(const std::string& key) { return index_[key]["sha256"].get<std::string>(); }

  // Uploads a package into <R>/uploads and gives its remote path.
  std::string upload(const std::string& key) {
    run("mkdir -p " + quoted("uploads"));
    const std::string remote = dir_ + "/uploads/" + package(key).filename().string();
    auto r = upload_package(*session_, package(key), remote, host_);
    // r.error() is evaluated only when the expectation fails, because gtest skips the streamed
    // message otherwise.
    EXPECT_TRUE(r.has_value()) << display_desktop_error(r.error());
    return remote;
  }

  // The two forms share these values and differ in script_dir; the split form also fills in
  // v.split.
  InstallCommand values(const std::string& script_dir) {
    InstallCommand v;
    v.install_root = dir_;
    v.port = cfg_.remote_port;
    v.desktop_token = kPackageToken;
    v.login = install_login(cfg_);
    v.script_dir = script_dir;
    return v;
  }

  InstallRunResult install(const InstallCommand& v) {
    auto inv = build_install_command(v);
    EXPECT_TRUE(inv.has_value());
    auto r = run_remote_install_script(*session_, *inv, host_);
    EXPECT_TRUE(r.has_value()) << display_desktop_error(r.error());
    // A script that exits non-zero still gives a result with its own status. Only a run that could
    // not be carried out becomes -1, which no check for status 0 accepts.
    return r ? *r : InstallRunResult{-1, {}};
  }

  // The legacy form: the package under releases/current, top level stripped.
  InstallRunResult deploy_legacy(const std::string& version) {
    const std::string remote = upload("server-" + version);
    // Removing releases/current first keeps files of the previous version from mixing with the new
    // ones, and set -e stops at the first step that fails. Stripping the top level puts the
    // package's contents directly in the directory that is passed as script_dir.
    run("set -e; mkdir -p " + quoted("releases") + "; rm -rf " + quoted("releases/current") + "; mkdir -p " +
        quoted("releases/current") + "; tar -xzf " + ssh::shell_quote(remote) + " -C " + quoted("releases/current") +
        " --strip-components=1");
    return install(values(dir_ + "/releases/current"));
  }

  // The split form: the runtime whole under runtime/<sha>, the app stripped
  // under releases/app-<first 12 of sha>.
  InstallRunResult deploy_split(const std::string& version) {
    const std::string app = upload("app-" + version);
    // The runtime stays at 1.0.0 whatever the app version, so an app upgrade names the same
    // runtime directory again.
    const std::string runtime = upload("runtime-1.0.0");
    const std::string runtime_dir = dir_ + "/runtime/" + sha("runtime-1.0.0");
    // The directory name follows the app's digest, so two app versions unpack side by side, unlike
    // the legacy form, which reuses releases/current.
    const std::string app_dir = dir_ + "/releases/app-" + sha("app-" + version).substr(0, 12);
    // Takes full paths, while quoted() is given paths relative to dir_.
    const auto q = [](const std::string& s) { return ssh::shell_quote(s); };
    run("set -e; rm -rf " + q(runtime_dir) + "; mkdir -p " + q(runtime_dir) + "; tar -xzf " + q(runtime) + " -C " +
        q(runtime_dir));
    run("set -e; rm -rf " + q(app_dir) + "; mkdir -p " + q(app_dir) + "; tar -xzf " + q(app) + " -C " + q(app_dir) +
        " --strip-components=1");
    InstallCommand v = values(app_dir);
    v.split = SplitInstallValues{runtime_dir, sha("app-" + version), sha("runtime-1.0.0"), "req"};
    return install(v);
  }

  // GET <path> from the service, asked on its own machine.
  Json service_json(const std::string& path) {
    // The Python code sits in single quotes for the shell, so it uses double quotes throughout,
    // and `path` must not hold a quote of either kind.
    const std::string out = run("python3 -c 'import http.client,sys; c=http.client.HTTPConnection(\"127.0.0.1\", " +
                                std::to_string(cfg_.remote_port) + ", timeout=3); c.request(\"GET\", \"" + path +
                                "\"); sys.stdout.write(c.getresponse().read().decode())'");
    // With exceptions off, a reply that is not JSON gives a discarded value instead of throwing
    // here.
    return Json::parse(out, nullptr, false);
  }

  // nullopt means the file is not there. A read that fails makes value() throw, so it cannot pass
  // for a missing file.
  std::optional<std::string> run_file(const std::string& name) {
    return read_remote_run_file(*session_, dir_, name).value();
  }

  std::filesystem::path packages_;
  Json index_;
};

TEST_F(ServicePackageTest, LegacyInstallRecordsWhatTheReuseChecksCompareAndUpgrades) {
  auto first = deploy_legacy("1.0.0");
  ASSERT_EQ(first.exit_status, 0) << first.output;
  EXPECT_NE(first.output.find("[install] service 1.0.0 started"), std::string::npos) << first.output;
  EXPECT_TRUE(remote_health_check(*session_, cfg_).value());
  EXPECT_EQ(read_remote_version(*session_, cfg_).value(), "1.0.0");
  EXPECT_EQ(read_remote_auth_hash(*session_, dir_).value(), compute_auth_hash(cfg_));
  EXPECT_EQ(read_remote_runtime_marker(*session_, dir_).value(), texts::kDesktopRuntimeMarker);
  EXPECT_EQ(run_file("app.sha256"), std::nullopt);
  const Json health = service_json("/health");
  EXPECT_EQ(health["version"], "1.0.0");
  EXPECT_EQ(health["login"], true);

  // A newer package replaces the running instance.
  cfg_.auth_password = "changed";
  auto second = deploy_legacy("1.1.0");
  ASSERT_EQ(second.exit_status, 0) << second.output;
  EXPECT_EQ(read_remote_version(*session_, cfg_).value(), "1.1.0");
  EXPECT_EQ(read_remote_auth_hash(*session_, dir_).value(), compute_auth_hash(cfg_));
  const Json upgraded = service_json("/health");
  EXPECT_EQ(upgraded["version"], "1.1.0");
  // A new pid shows that the process itself was replaced, not just the files on disk.
  EXPECT_NE(upgraded["pid"], health["pid"]);

  // Without a web login the login record goes.
  cfg_.auth_password.reset();
  // The version is the same as in the second install, so the missing login is the only change the
  // script sees.
  auto third = deploy_legacy("1.1.0");
  ASSERT_EQ(third.exit_status, 0) << third.output;
  EXPECT_EQ(read_remote_auth_hash(*session_, dir_).value(), std::nullopt);
  EXPECT_EQ(service_json("/health")["login"], false);

  // The progress lines cover all three installs. The one looked for belongs to the second, hence
  // the pid from `upgraded`, and it carries the prefix that the run puts before the script's own
  // text.
  const auto lines = progress_lines(host_);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "远端安装: [install] service 1.1.0 started on 127.0.0.1:" +
                                                      std::to_string(cfg_.remote_port) + " (pid " +
                                                      std::to_string(upgraded["pid"].get<int>()) + ")"),
            lines.end());
}

TEST_F(ServicePackageTest, SplitInstallRecordsBothPackagesAndPointsAtTheApp) {
  auto r = deploy_split("1.0.0");
  ASSERT_EQ(r.exit_status, 0) << r.output;
  EXPECT_EQ(read_remote_version(*session_, cfg_).value(), "1.0.0");
  EXPECT_EQ(run_file("app.sha256"), sha("app-1.0.0"));
  EXPECT_EQ(run_file("runtime.sha256"), sha("runtime-1.0.0"));
  EXPECT_EQ(service_json("/health")["runtime_version"], "1.0.0");

  auto upgrade = deploy_split("1.1.0");
  ASSERT_EQ(upgrade.exit_status, 0) << upgrade.output;
  EXPECT_EQ(read_remote_version(*session_, cfg_).value(), "1.1.0");
  EXPECT_EQ(run_file("app.sha256"), sha("app-1.1.0"));
  // Asks /version directly instead of through the reader. The body is bare text and print adds the
  // line feed, hence "1.1.0\n".
  EXPECT_EQ(run("python3 -c 'import http.client; c=http.client.HTTPConnection(\"127.0.0.1\", " +
                std::to_string(cfg_.remote_port) + "); c.request(\"GET\", \"/version\"); print(c.getresponse().read().decode())'"),
            "1.1.0\n");

  // A legacy install afterwards drops the split records and the app link.
  auto legacy = deploy_legacy("1.0.0");
  ASSERT_EQ(legacy.exit_status, 0) << legacy.output;
  EXPECT_EQ(read_remote_version(*session_, cfg_).value(), "1.0.0");
  // Both records have to go, or a later check would read the digests of an app that is no longer
  // the one running.
  EXPECT_EQ(run_file("app.sha256"), std::nullopt);
  EXPECT_EQ(run_file("runtime.sha256"), std::nullopt);
}

TEST_F(ServicePackageTest, ATestCanMakeTheInstallFailOrHoldItsOutput) {
  // Written before the deployment, because the package's script looks for it under the install
  // root while it runs.
  write_remote(dir_ + "/.fixture/fail-install", "ERROR: disk on fire\n");
  auto failed = deploy_legacy("1.0.0");
  EXPECT_EQ(failed.exit_status, 3);
  EXPECT_NE(failed.output.find("ERROR: disk on fire"), std::string::npos) << failed.output;
  EXPECT_FALSE(remote_health_check(*session_, cfg_).value());
  // A failed install must leave no marker, since the reuse checks rely on it.
  EXPECT_EQ(read_remote_runtime_marker(*session_, dir_).value(), std::nullopt);

  // The file would make the next install fail as well.
  run("rm " + quoted(".fixture/fail-install"));
  write_remote(dir_ + "/.fixture/hold-output", "");
  const auto start = std::chrono::steady_clock::now();
  auto held = deploy_legacy("1.0.0");
  EXPECT_EQ(held.exit_status, 0) << held.output;
  // The limit spans upload, unpacking and the run together, so a run that waited for the held
  // output to end would exceed it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(ServicePackageTest, TheProbeReportsHealthInstalledAndLatestVersion) {
  const LatestVersionSource latest = [] { return std::optional<std::string>("1.1.0"); };
  RemoteConfig cfg = cfg_;
  // The probe expands "~" itself.
  cfg.install_root = "~/" + std::filesystem::path(dir_).filename().string();

  // Nothing is installed yet: the service is unhealthy and has no version, but the latest version
  // is still reported.
  auto before = probe_remote_server_version(cfg, latest);
  ASSERT_TRUE(before.has_value()) << display_desktop_error(before.error());
  EXPECT_EQ(*before, (ServerVersionInfo{false, std::nullopt, "1.1.0"}));

  ASSERT_EQ(deploy_legacy("1.0.0").exit_status, 0);
  auto after = probe_remote_server_version(cfg, latest);
  ASSERT_TRUE(after.has_value()) << display_desktop_error(after.error());
  EXPECT_EQ(*after, (ServerVersionInfo{true, "1.0.0", "1.1.0"}));

  // An unknown latest version leaves the other two fields as measured and is not an error.
  auto offline = probe_remote_server_version(cfg, [] { return std::optional<std::string>(); });
  ASSERT_TRUE(offline.has_value());
  EXPECT_EQ(*offline, (ServerVersionInfo{true, "1.0.0", std::nullopt}));

  // A profile that cannot log in fails the probe with the login's text.
  RemoteConfig wrong = cfg;
  // Both the key and the password are made unusable, so neither way of logging in can succeed.
  wrong.private_key = (home_.path() / "no-such-key").string();
  wrong.password = "not the password";
  auto denied = probe_remote_server_version(wrong, latest);
  ASSERT_FALSE(denied.has_value());
  EXPECT_FALSE(display_desktop_error(denied.error()).empty());

  // The installed service carries no secret on its command line either.
  FILE* ps = ::popen("ps -eo args=", "r");
  std::string text;
  char buf[4096];
  for (size_t n; ps != nullptr && (n = std::fread(buf, 1, sizeof buf, ps)) > 0;) text.append(buf, n);
  if (ps != nullptr) ::pclose(ps);
  // Proves that the listing includes the service. Without this, the loop below could pass by
  // finding no line to check.
  EXPECT_NE(text.find(dir_ + "/releases/current/orvane_dev/service/server.py"), std::string::npos);
  // Only this test's processes: other tests running at the same time may put
  // their own fixture secrets on a command line on purpose.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(dir_) == std::string::npos) continue;
    EXPECT_EQ(line.find(kPackageToken), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  }
}

// The command as the front end reaches it: orvane-dev-invoke, a real sshd and
// the release server of this test.
TEST_F(ServicePackageTest, TheProbeCommandThroughOrvaneDevInvoke) {
  ASSERT_EQ(deploy_legacy("1.0.0").exit_status, 0);
  testing::TestReleaseServer server(packages_);
  Json cfg = remote_config_to_json(cfg_);
  cfg["installRoot"] = "~/" + std::filesystem::path(dir_).filename().string();

  // Runs the command once and returns its standard output as JSON. Standard error goes to a file
  // that each call overwrites, and its text is added to `events`, which therefore collects the
  // output of all calls for the secret check at the end.
  const auto invoke = [&](const std::string& release_server, std::string* events) {
    const auto err = home_.path() / "invoke.err";
    // The variable is set for this one process only. The JSON needs shell quoting because the
    // password inside it holds a single quote.
    const std::string command = "ORVANE_DEV_RELEASE_SERVER=" + ssh::shell_quote(release_server) + " " +
                                ORVANE_DEV_INVOKE + " probe_remote_server_version " +
                                ssh::shell_quote(Json{{"cfg", cfg}}.dump()) + " 2>" + err.string();
    FILE* p = ::popen(command.c_str(), "r");
    std::string out;
    char buf[4096];
    for (size_t n; p != nullptr && (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int status = p != nullptr ? ::pclose(p) : -1;
    EXPECT_EQ(status, 0) << out;
    std::ifstream in(err);
    std::stringstream text;
    text << in.rdbuf();
    *events += text.str();
    // Output that is not JSON becomes a discarded value, which equals none of the expected
    // objects.
    return Json::parse(out, nullptr, false);
  };

  std::string events;
  EXPECT_EQ(invoke(server.host_port(), &events),
            Json::parse(R"({"healthy":true,"installed_version":"1.0.0","latest_version":"1.0.0"})"));
  // Only the release server changes here, so latest_version moves from 1.0.0 to 1.1.0 while
  // installed_version stays.
  ASSERT_TRUE(server.set(R"({"release":"v2"})"));
  EXPECT_EQ(invoke(server.host_port(), &events),
            Json::parse(R"({"healthy":true,"installed_version":"1.0.0","latest_version":"1.1.0"})"));
  // Two calls made two requests, so the second one did not reuse the first answer.
  EXPECT_EQ(server.requests_for("/server/latest.json").size(), 2u);
  // No release server and no cached package: no latest version, the rest as
  // measured.
  const std::string closed = "127.0.0.1:" + std::to_string(testing::free_local_port());
  EXPECT_EQ(invoke(closed, &events),
            Json::parse(R"({"healthy":true,"installed_version":"1.0.0","latest_version":null})"));

  std::ifstream log(home_.app_data() / "desktop.log");
  std::stringstream log_text;
  log_text << log.rdbuf();
  // The login hash counts as a secret too, not just the password. Both are searched for in the
  // collected standard error and in the desktop log.
  for (const std::string& secret : {std::string("s3cret"), compute_auth_hash(cfg_).value()}) {
    EXPECT_EQ(events.find(secret), std::string::npos);
    EXPECT_EQ(log_text.str().find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::launch
