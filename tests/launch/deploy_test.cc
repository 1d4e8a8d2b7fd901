// ensure_remote_server end to end: the private test sshd as the user's
// machine, the release server of each test's own serving the fixture service
// packages (tests/fixtures/service_package), and a throw-away HOME for the
// package cache and desktop.log. What is compared is what a user would see:
// the service answering on its port, the progress lines in order, the files
// under the install root, and which requests reached the release server.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/desktop_log.h"
#include "launch/ensure_remote_server.h"
#include "launch/remote_state.h"
#include "launch/split_deploy.h"
#include "remote_rig.h"
#include "ssh/tcp_relay.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "util/json.h"

namespace orvane::launch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kDeployToken = "deploy-test-token-0123456789-abcdefghijklmnopq";
const std::string kPassword = "s3cret pass'word";

// The platform id of this machine, which is also the rig's.
std::string local_platform() {
  utsname u{};
  ::uname(&u);
  const std::string machine = u.machine;
  return machine == "aarch64" || machine == "arm64" ? "linux-arm64" : "linux-x64";
}

// Durations vary from run to run.
std::string without_millis(const std::string& line) {
  static const std::regex ms("(用时 |elapsed=)[0-9]+ms");
  return std::regex_replace(line, ms, "$1Nms");
}

// Bytes that differ from position to position (xorshift).
std::string noise(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

bool is_install_output(const std::string& line) { return line.starts_with(texts::kRemoteInstallPrefix); }

class DeployTest : public testing::RemoteRigTest {
 protected:
  void SetUp() override {
    RemoteRigTest::SetUp();
    if (HasFatalFailure()) return;
    const char* packages = std::getenv("ORVANE_SERVICE_PACKAGES");
    if (packages == nullptr) GTEST_FAIL() << "no ORVANE_SERVICE_PACKAGES: run through ctest (fixture service_packages)";
    packages_ = packages;
    std::ifstream index(packages_ / "index.json");
    index_ = Json::parse(index);
    cfg_.remote_port = testing::free_local_port();
    cfg_.auth_username = "alice";
    cfg_.auth_password = kPassword;
    platform_ = local_platform();
  }

  void start_server(const std::string& release) {
    release_env_.reset();
    server_.emplace(packages_, release);
    release_env_.emplace("ORVANE_DEV_RELEASE_SERVER", server_->host_port());
  }

  std::expected<std::string, DesktopError> deploy(LaunchMode mode) {
    mark();
    return ensure_remote_server(*session_, cfg_, host_, mode, kDeployToken);
  }
  // Deploys and expects success.
  std::string deployed(LaunchMode mode) {
    auto r = deploy(mode);
    EXPECT_TRUE(r.has_value()) << display_desktop_error(r.error());
    return r.value_or("");
  }

  void mark() {
    mark_ = testing::progress_lines(host_).size();
    requests_mark_ = server_ ? server_->access_log().size() : 0;
  }
  // Progress lines since the last mark, durations blanked.
  std::vector<std::string> lines() const {
    const auto all = testing::progress_lines(host_);
    std::vector<std::string> out;
    for (size_t i = mark_; i < all.size(); ++i) out.push_back(without_millis(all[i]));
    return out;
  }
  // The same without the install script's own lines.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      if (!is_install_output(line)) out.push_back(line);
    }
    return out;
  }
  bool shown(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  // Paths the release server was asked for since the last mark.
  std::vector<std::string> requested() const {
    std::vector<std::string> out;
    const auto log = server_->access_log();
    for (size_t i = requests_mark_; i < log.size(); ++i) out.push_back(log[i].path);
    return out;
  }

  std::string sha(const std::string& key) const { return index_[key]["sha256"].get<std::string>(); }
  fs::path package(const std::string& key) const {
    return packages_ / "common/packages" / index_[key]["file"].get<std::string>();
  }
  // The names the package cache gives the split packages.
  std::string app_file(const std::string& version) const {
    return "orvane-dev-app-" + version + "-" + sha("app-" + version).substr(0, 12) + ".tar.gz";
  }
  std::string runtime_file() const {
    return "orvane-dev-runtime-" + platform_ + "-1.0.0-" + sha("runtime-1.0.0").substr(0, 12) + ".tar.gz";
  }

  // GET <path> from the service, asked on its own machine; its body.
  std::string service_get(const std::string& path) {
    return run("python3 -c 'import http.client,sys; c=http.client.HTTPConnection(\"127.0.0.1\", " +
               std::to_string(cfg_.remote_port) + ", timeout=3); c.request(\"GET\", \"" + path +
               "\"); sys.stdout.write(c.getresponse().read().decode())'");
  }
  Json health() { return Json::parse(service_get("/health"), nullptr, false); }

  std::optional<std::string> run_file(const std::string& name) {
    return read_remote_run_file(*session_, dir_, name).value();
  }
  bool remote_exists(const std::string& relative) {
    return ssh::run_remote_command(*session_, "test -e " + quoted(relative))->exit_status == 0;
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

  // Neither the desktop token, nor the web password, nor its hash in `text`.
  void expect_no_secret(const std::string& text) const {
    EXPECT_EQ(text.find(kDeployToken), std::string::npos);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    if (auto hash = compute_auth_hash(cfg_)) {
      EXPECT_EQ(text.find(*hash), std::string::npos);
    }
  }
  void expect_no_secret_shown() const {
    std::string events;
    for (const auto& e : host_.events()) events += e.payload.dump() + "\n";
    expect_no_secret(events);
    expect_no_secret(desktop_log_text());
  }

  testing::ScopedEnv no_dev_package_{"ORVANE_DEV_DEV_RELEASE_PACKAGE", nullptr};
  fs::path packages_;
  Json index_;
  std::string platform_;
  std::optional<testing::TestReleaseServer> server_;
  std::optional<testing::ScopedEnv> release_env_;
  size_t mark_ = 0;
  size_t requests_mark_ = 0;
};

TEST_F(DeployTest, AFreshMachineGetsTheSplitReleaseStepByStep) {
  start_server("v1");
  const std::string log = deployed(LaunchMode::Quick);

  const Json h = health();
  EXPECT_EQ(h["version"], "1.0.0");
  EXPECT_EQ(h["runtime_version"], "1.0.0");
  EXPECT_EQ(service_get("/version"), "1.0.0");
  EXPECT_EQ(run_file("app.sha256"), sha("app-1.0.0"));
  EXPECT_EQ(run_file("runtime.sha256"), sha("runtime-1.0.0"));
  EXPECT_TRUE(
      remote_exists("releases/app-" + sha("app-1.0.0").substr(0, 12) + "/orvane_dev/scripts/install_remote.sh"));
  EXPECT_TRUE(remote_exists("runtime/" + sha("runtime-1.0.0") + "/runtime_assets/manifest.json"));
  // The checksum files hold the manifest's sha256 and nothing else.
  EXPECT_EQ(run("cat " + quoted("uploads/" + app_file("1.0.0") + ".sha256")), sha("app-1.0.0"));
  EXPECT_EQ(run("cat " + quoted("uploads/" + runtime_file() + ".sha256")), sha("runtime-1.0.0"));
  EXPECT_NE(log.find("[install] installing fixture service 1.0.0 (split form)"), std::string::npos) << log;

  const std::string app12 = sha("app-1.0.0").substr(0, 12);
  const std::string runtime12 = sha("runtime-1.0.0").substr(0, 12);
  EXPECT_EQ(steps(), (std::vector<std::string>{
                         "远端服务未运行或配置不匹配，回退到完整安装流程",
                         "远端 runtime 平台：" + platform_,
                         "检查远端 app 包版本...",
                         "检查远端 runtime 包版本...",
                         "split manifest 检查 完成，用时 Nms",
                         "使用 split app/runtime 部署协议",
                         "远端 app 包需要更新",
                         "远端 runtime 包需要更新",
                         "平台登录账号配置已变化，准备重启远端服务",
                         "桌面端运行配置已变化，准备重启远端服务",
                         "准备远端目录...",
                         "下载 app 包 1.0.0 (" + app12 + ")，约 0 MB...",
                         "下载 app 包 100%...",
                         "下载 runtime 包 1.0.0 (" + runtime12 + ")，约 0 MB...",
                         "下载 runtime 包 100%...",
                         "上传 app 包 " + app_file("1.0.0") + "...",
                         "上传远端安装包 100%...",
                         "上传 runtime 包 " + runtime_file() + "...",
                         "上传远端安装包 100%...",
                         "解压 runtime 包 " + runtime_file() + " (" + platform_ + ")...",
                         "解压 runtime 包 完成，用时 Nms",
                         "解压 app 包 " + app_file("1.0.0") + "...",
                         "解压 app 包 完成，用时 Nms",
                         "运行远端安装脚本...",
                         "远端 split 部署 完成，用时 Nms",
                     }));
  // The script's own lines come between the run line and the last step.
  const auto all = lines();
  const auto run_line = std::find(all.begin(), all.end(), "运行远端安装脚本...");
  ASSERT_NE(run_line, all.end());
  EXPECT_TRUE(std::all_of(run_line + 1, all.end() - 1, is_install_output));
  EXPECT_NE(std::find(run_line, all.end(),
                      "远端安装: [install] service 1.0.0 started on 127.0.0.1:" + std::to_string(cfg_.remote_port) +
                          " (pid " + std::to_string(h["pid"].get<int>()) + ")"),
            all.end());

  EXPECT_EQ(requested(), (std::vector<std::string>{
                             "/server/app/latest.json", "/server/runtime/latest-" + platform_ + ".json",
                             "/packages/orvane-dev-app-1.0.0.tar.gz", "/packages/orvane-dev-runtime-1.0.0.tar.gz"}));

  const auto logged = log_lines();
  const auto has_log = [&](const std::string& line) {
    return std::any_of(logged.begin(), logged.end(), [&](const std::string& l) { return without_millis(l) == line; });
  };
  EXPECT_TRUE(has_log("远端 runtime 平台探测完成，用时 Nms platform=" + platform_));
  EXPECT_TRUE(has_log("split deploy begin host=" + cfg_.host + " port=" + std::to_string(cfg_.remote_port) +
                      " install_root=" + dir_ + " app_sha=" + sha("app-1.0.0") +
                      " runtime_sha=" + sha("runtime-1.0.0") + " platform=" + platform_));
  EXPECT_TRUE(
      has_log("split deploy remote check app_marker=false app_files=false runtime_marker=false "
              "runtime_files=false auth=false desktop_marker=false service_ok=false elapsed=Nms"));
  EXPECT_TRUE(has_log("上传 app 包 " + app_file("1.0.0") + " 完成，用时 Nms local=" +
                      (home_.app_data() / "server-releases/app" / app_file("1.0.0")).string() + " remote=" + dir_ +
                      "/uploads/" + app_file("1.0.0")));
  EXPECT_TRUE(has_log("远端 split 部署 完成，用时 Nms"));
  expect_no_secret_shown();
  expect_no_secret(log);
}

TEST_F(DeployTest, QuickModeReusesAMatchingServiceWithoutAskingTheReleaseServer) {
  start_server("v1");
  deployed(LaunchMode::UpgradeIfNeeded);
  const int pid = health()["pid"].get<int>();

  // Nothing to ask: the release server is gone.
  server_.reset();
  EXPECT_EQ(deployed(LaunchMode::Quick), "quick connect: service running at v1.0.0\n");
  EXPECT_EQ(lines(), std::vector<std::string>{"远端服务已运行（v1.0.0），跳过版本检查"});
  EXPECT_EQ(health()["pid"], pid);

  // An installed version that cannot be read does not stop the reuse.
  run("rm " + quoted("app/current"));
  EXPECT_EQ(deployed(LaunchMode::Quick), "quick connect: service running at vunknown\n");
  EXPECT_EQ(lines(), std::vector<std::string>{"远端服务已运行（vunknown），跳过版本检查"});
}

TEST_F(DeployTest, ANewerAppIsInstalledBesideTheRuntimeItKeeps) {
  start_server("v1");
  deployed(LaunchMode::UpgradeIfNeeded);
  const int old_pid = health()["pid"].get<int>();
  // Anything left in the runtime folder shows it was not extracted again.
  run("touch " + quoted("runtime/" + sha("runtime-1.0.0") + "/kept"));

  // Same release: reused, nothing downloaded.
  EXPECT_EQ(deployed(LaunchMode::UpgradeIfNeeded), "remote split service already running: 1.0.0\n");
  EXPECT_EQ(lines().back(), "远端服务已运行且 app/runtime 匹配：1.0.0");
  EXPECT_EQ(requested(),
            (std::vector<std::string>{"/server/app/latest.json", "/server/runtime/latest-" + platform_ + ".json"}));

  ASSERT_TRUE(server_->set(R"({"release":"v2"})"));
  const std::string log = deployed(LaunchMode::UpgradeIfNeeded);
  EXPECT_NE(log.find("[install] installing fixture service 1.1.0 (split form)"), std::string::npos) << log;
  EXPECT_EQ(service_get("/version"), "1.1.0");
  EXPECT_NE(health()["pid"], old_pid);
  EXPECT_EQ(run_file("app.sha256"), sha("app-1.1.0"));
  EXPECT_EQ(run_file("runtime.sha256"), sha("runtime-1.0.0"));
  EXPECT_TRUE(remote_exists("runtime/" + sha("runtime-1.0.0") + "/kept"));
  // The old app folder stays.
  EXPECT_TRUE(remote_exists("releases/app-" + sha("app-1.0.0").substr(0, 12) + "/orvane_dev/VERSION"));

  const auto s = steps();
  const auto at = std::find(s.begin(), s.end(), "使用 split app/runtime 部署协议");
  ASSERT_NE(at, s.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, s.end()),
            (std::vector<std::string>{
                "远端 app 包需要更新",
                "准备远端目录...",
                "下载 app 包 1.1.0 (" + sha("app-1.1.0").substr(0, 12) + ")，约 0 MB...",
                "下载 app 包 100%...",
                "远端 runtime 已安装且 sha 匹配，跳过下载和上传",
                "上传 app 包 " + app_file("1.1.0") + "...",
                "上传远端安装包 100%...",
                "解压 app 包 " + app_file("1.1.0") + "...",
                "解压 app 包 完成，用时 Nms",
                "运行远端安装脚本...",
                "远端 split 部署 完成，用时 Nms",
            }));
  EXPECT_EQ(requested(),
            (std::vector<std::string>{"/server/app/latest.json", "/server/runtime/latest-" + platform_ + ".json",
                                      "/packages/orvane-dev-app-1.1.0.tar.gz"}));
  expect_no_secret_shown();
}

TEST_F(DeployTest, AChangedLoginOrAStoppedServiceRestartsItFromTheInstalledPackages) {
  start_server("v1");
  deployed(LaunchMode::UpgradeIfNeeded);
  const int first_pid = health()["pid"].get<int>();

  cfg_.auth_password = "another pass";
  const std::string log = deployed(LaunchMode::Quick);
  EXPECT_EQ(run_file("auth.sha256"), compute_auth_hash(cfg_));
  const int second_pid = health()["pid"].get<int>();
  EXPECT_NE(second_pid, first_pid);
  const auto s = steps();
  const auto at = std::find(s.begin(), s.end(), "使用 split app/runtime 部署协议");
  ASSERT_NE(at, s.end());
  EXPECT_EQ(s.front(), "远端服务未运行或配置不匹配，回退到完整安装流程");
  EXPECT_EQ(std::vector<std::string>(at + 1, s.end()), (std::vector<std::string>{
                                                           "平台登录账号配置已变化，准备重启远端服务",
                                                           "准备远端目录...",
                                                           "远端 app 已安装且 sha 匹配，跳过下载和上传",
                                                           "远端 runtime 已安装且 sha 匹配，跳过下载和上传",
                                                           "运行远端安装脚本...",
                                                           "远端 split 部署 完成，用时 Nms",
                                                       }));
  // Only the manifests were asked for; the log is the mkdir's (empty) output
  // followed by the script's.
  EXPECT_EQ(requested().size(), 2u);
  EXPECT_TRUE(log.starts_with("[install] installing fixture service 1.0.0 (split form)")) << log;

  // Everything current but the service down: no reason line, a restart.
  run("kill " + std::to_string(second_pid));
  for (int i = 0; i < 50 && remote_health_check(*session_, cfg_).value(); ++i) std::this_thread::sleep_for(100ms);
  deployed(LaunchMode::UpgradeIfNeeded);
  const auto restart = steps();
  const auto use = std::find(restart.begin(), restart.end(), "使用 split app/runtime 部署协议");
  ASSERT_NE(use, restart.end());
  EXPECT_EQ(*(use + 1), "准备远端目录...");
  EXPECT_TRUE(shown("运行远端安装脚本..."));
  EXPECT_TRUE(remote_health_check(*session_, cfg_).value());
  expect_no_secret_shown();
}

TEST_F(DeployTest, ForceRedeployInstallsAgainWithoutUploadingWhatIsThere) {
  start_server("v1");
  deployed(LaunchMode::UpgradeIfNeeded);
  const int old_pid = health()["pid"].get<int>();
  run("touch " + quoted("runtime/" + sha("runtime-1.0.0") + "/gone-after-extract"));

  deployed(LaunchMode::ForceRedeploy);
  EXPECT_NE(health()["pid"], old_pid);
  EXPECT_FALSE(remote_exists("runtime/" + sha("runtime-1.0.0") + "/gone-after-extract"));
  const auto s = steps();
  const auto at = std::find(s.begin(), s.end(), "使用 split app/runtime 部署协议");
  ASSERT_NE(at, s.end());
  EXPECT_EQ(std::vector<std::string>(at + 1, s.end()),
            (std::vector<std::string>{
                "已选择强制重新部署，跳过 split 版本复用检查",
                "准备远端目录...",
                "app 包 1.0.0 已缓存",
                "runtime 包 1.0.0 已缓存",
                "远端 app 包 " + app_file("1.0.0") + " 已是最新，跳过上传",
                "远端 runtime 包 " + runtime_file() + " 已是最新，跳过上传",
                "解压 runtime 包 " + runtime_file() + " (" + platform_ + ")...",
                "解压 runtime 包 完成，用时 Nms",
                "解压 app 包 " + app_file("1.0.0") + "...",
                "解压 app 包 完成，用时 Nms",
                "运行远端安装脚本...",
                "远端 split 部署 完成，用时 Nms",
            }));
  EXPECT_EQ(requested().size(), 2u);  // the two manifests, no package
}

TEST_F(DeployTest, WithoutAnAppManifestTheLegacyPackageIsDeployedReusedAndUpgraded) {
  start_server("legacy");
  // A trailing slash: the folders hang from the root without it, the
  // install script gets it as given.
  cfg_.install_root = dir_ + "/";
  deployed(LaunchMode::Quick);
  EXPECT_EQ(health()["version"], "1.0.0");
  EXPECT_EQ(run("cat " + quoted("releases/current/orvane_dev/VERSION")), "1.0.0\n");
  EXPECT_EQ(run("cat " + quoted("uploads/orvane-dev-server-1.0.0.tar.gz.sha256")), sha("server-1.0.0"));
  const auto first = steps();
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first[0], "远端服务未运行或配置不匹配，回退到完整安装流程");
  EXPECT_EQ(first[1], "远端 runtime 平台：" + platform_);
  EXPECT_EQ(first[2], "检查远端 app 包版本...");
  EXPECT_TRUE(first[3].starts_with("split 部署协议不可用，回退旧全量包：获取远端 app 包信息失败: ")) << first[3];
  EXPECT_EQ(std::vector<std::string>(first.begin() + 4, first.end()),
            (std::vector<std::string>{
                "检查远端安装包版本...",
                "远端服务未运行或不可访问，准备部署",
                "检查远端安装包版本...",
                "下载远端安装包 1.0.0，约 0 MB...",
                "下载远端安装包 100%...",
                "准备远端目录...",
                "上传 release 包 orvane-dev-server-1.0.0.tar.gz...",
                "上传远端安装包 100%...",
                "准备解压远端服务...",
                "解压远端服务包 orvane-dev-server-1.0.0.tar.gz...",
                "运行远端安装脚本...",
                "远端安装脚本执行完成",
            }));
  // The runtime manifest is not asked for once the app manifest failed.
  for (const auto& path : requested()) EXPECT_FALSE(path.starts_with("/server/runtime")) << path;
  const auto logged = log_lines();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const std::string& l) {
    return without_millis(l).starts_with("split manifest 检查失败，用时 Nms error=获取远端 app 包信息失败: ");
  }));

  EXPECT_EQ(deployed(LaunchMode::UpgradeIfNeeded), "remote service already running: 1.0.0\n");
  EXPECT_EQ(lines().back(), "远端服务已运行且版本匹配：1.0.0，跳过部署");

  ASSERT_TRUE(server_->set(R"({"release":"legacy-v2"})"));
  deployed(LaunchMode::UpgradeIfNeeded);
  EXPECT_TRUE(shown("远端服务版本 1.0.0 需要更新，准备部署"));
  EXPECT_EQ(health()["version"], "1.1.0");
  const int pid = health()["pid"].get<int>();

  // Forced: the same package is not uploaded again but extracted and
  // installed again.
  deployed(LaunchMode::ForceRedeploy);
  EXPECT_TRUE(shown("已选择强制重新部署，跳过远端版本复用检查"));
  EXPECT_TRUE(shown("远端 release 包已是最新，跳过上传"));
  EXPECT_TRUE(shown("解压远端服务包 orvane-dev-server-1.1.0.tar.gz..."));
  EXPECT_FALSE(shown("上传远端安装包 100%..."));
  EXPECT_NE(health()["pid"], pid);
  expect_no_secret_shown();
}

TEST_F(DeployTest, ADevelopmentPackageReplacesTheReleaseServersPackage) {
  start_server("v1");
  const fs::path dev = home_.path() / "dev" / "orvane-dev-server-0.1.0-dev.tar.gz";
  fs::create_directories(dev.parent_path());
  fs::copy_file(package("server-1.0.0"), dev);
  testing::ScopedEnv dev_env("ORVANE_DEV_DEV_RELEASE_PACKAGE", dev.string());

  deployed(LaunchMode::Quick);
  EXPECT_EQ(health()["version"], "1.0.0");
  EXPECT_EQ(steps(), (std::vector<std::string>{
                         "远端服务未运行或配置不匹配，回退到完整安装流程",
                         "检查远端安装包版本...",
                         "远端服务未运行或不可访问，准备部署",
                         "准备远端目录...",
                         "上传 release 包 orvane-dev-server-0.1.0-dev.tar.gz...",
                         "上传远端安装包 100%...",
                         "准备解压远端服务...",
                         "解压远端服务包 orvane-dev-server-0.1.0-dev.tar.gz...",
                         "运行远端安装脚本...",
                         "远端安装脚本执行完成",
                     }));
  // Neither the platform nor the split manifests nor a package was asked for.
  EXPECT_EQ(requested(), std::vector<std::string>{"/server/latest.json"});

  // Reused by its checksum, with the manifest's version, and without it.
  EXPECT_EQ(deployed(LaunchMode::UpgradeIfNeeded), "remote service already running: 1.0.0\n");
  server_.reset();
  EXPECT_EQ(deployed(LaunchMode::UpgradeIfNeeded), "remote service already running: 1.0.0\n");
}

TEST_F(DeployTest, AFailingInstallScriptGivesItsStatusAndWholeOutput) {
  struct Case {
    std::string release;
    std::string prefix;
  };
  const Case cases[] = {
      {"v1", "remote split install failed with status 3:\n"},
      {"legacy", "remote install failed with status 3:\n"},
  };
  // The script was given the desktop token; the address of ours it prints
  // carries it, and must reach neither the error nor a shown line.
  const std::string url = "http://127.0.0.1:" + std::to_string(cfg_.remote_port) + "/?desktop_token=" + kDeployToken;
  const std::string redacted = redact_url_for_log(url);
  ASSERT_EQ(redacted.find(kDeployToken), std::string::npos);
  write_remote(dir_ + "/.fixture/fail-install", "ERROR: see " + url + "\nERROR: disk on fire\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.release);
    // A cached app manifest would stand in for the one the server lacks.
    fs::remove_all(home_.app_data() / "server-releases");
    start_server(c.release);
    auto r = deploy(LaunchMode::UpgradeIfNeeded);
    ASSERT_FALSE(r.has_value());
    const std::string text = display_desktop_error(r.error());
    ASSERT_TRUE(text.starts_with(c.prefix)) << text;
    const std::string output = text.substr(c.prefix.size());
    EXPECT_TRUE(output.starts_with("[install] installing fixture service 1.0.0")) << output;
    EXPECT_TRUE(output.ends_with("ERROR: see " + redacted + "\nERROR: disk on fire\n")) << output;
    EXPECT_TRUE(shown("远端安装: ERROR: disk on fire"));
    EXPECT_TRUE(shown("远端安装: ERROR: see " + redacted));
    EXPECT_FALSE(shown("远端安装脚本执行完成"));
    expect_no_secret(text);
    expect_no_secret_shown();
  }
}

// A careless service keeps the install script's output open after the
// script has ended; the deployment still ends, as a success. (What the
// service then does with output nobody reads is its own affair.)
TEST_F(DeployTest, AServiceHoldingTheScriptsOutputDoesNotHoldTheDeployment) {
  start_server("v1");
  write_remote(dir_ + "/.fixture/hold-output", "");
  const auto start = std::chrono::steady_clock::now();
  deployed(LaunchMode::UpgradeIfNeeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(lines().back(), "远端 split 部署 完成，用时 Nms");
  EXPECT_EQ(run_file("app.sha256"), sha("app-1.0.0"));
}

// The link to the machine goes silent at a step; the deployment ends with an
// error within the session's bounds instead of waiting for ever. Its live
// twin, with the same timings and the link left alone, deploys, though its
// install script is quiet for longer than a silent server is given.
TEST_F(DeployTest, ADeadConnectionEndsTheDeploymentWithinBounds) {
  start_server("v1");
  const std::optional<std::string> freeze_at[] = {
      "使用 split app/runtime 部署协议",  // before the remote check
      "上传远端安装包 ",                  // in the middle of an upload
      "运行远端安装脚本...",              // before the install run
      std::nullopt,                       // never: the live twin
  };
  for (const auto& at : freeze_at) {
    SCOPED_TRACE(at.value_or("live"));
    const auto timings = dead_link_timings();
    auto [relay, via, session] = open_relayed(timings);
    ASSERT_TRUE(session.has_value());
    const auto interval = session->timings().keepalive_interval;
    if (!at) {
      const auto quiet = (timings.max_unanswered_keepalives + 2) * interval;
      write_remote(dir_ + "/.fixture/quiet", std::to_string(quiet.count()));
    }
    HeadlessHost host;
    std::optional<std::chrono::steady_clock::time_point> frozen_at;
    host.on_event = [&](const HeadlessHost::Event& e) {
      if (at && !frozen_at && e.payload.is_string() && e.payload.get<std::string>().starts_with(*at)) {
        relay->freeze();
        frozen_at = std::chrono::steady_clock::now();
      }
    };

    auto r = ensure_remote_server(*session, via, host, LaunchMode::UpgradeIfNeeded, kDeployToken);
    const auto ended = std::chrono::steady_clock::now();
    session.reset();
    if (!at) {
      ASSERT_TRUE(r.has_value()) << display_desktop_error(r.error());
      EXPECT_EQ(health()["version"], "1.0.0");
      continue;
    }
    ASSERT_TRUE(frozen_at.has_value());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().kind(), DesktopErrorKind::Message) << display_desktop_error(r.error());
    // A step waits the I/O time-out, or the keepalive bounds when it waits
    // for the remote side, whichever is longer; a channel's release its own
    // bound. The rest is slack.
    const auto bound = std::max<std::chrono::milliseconds>(timings.io_timeout,
                                                           (timings.max_unanswered_keepalives + 1) * interval);
    EXPECT_LT(ended - *frozen_at, bound + timings.teardown_timeout + 2s);
  }
}

// Inputs that must not reach a remote command: the call fails at once, which
// a session whose link is frozen from the start shows (any remote command
// would end in a time-out instead).
TEST_F(DeployTest, RefusedInputsFailBeforeAnyRemoteCommand) {
  start_server("v1");
  testing::TcpRelay relay(static_cast<uint16_t>(env_.port()));
  RemoteConfig via = cfg_;
  via.port = relay.port();
  auto opened = ssh::open_ssh_session(via);
  ASSERT_TRUE(opened.has_value()) << display_desktop_error(opened.error());
  relay.freeze();
  HeadlessHost host;

  for (const char* root : {"", "   ", "\t\n"}) {
    via.install_root = root;
    for (const auto mode : {LaunchMode::Quick, LaunchMode::UpgradeIfNeeded, LaunchMode::ForceRedeploy}) {
      auto r = ensure_remote_server(*opened, via, host, mode, kDeployToken);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(display_desktop_error(r.error()), "install root is required");
    }
  }

  via.install_root = dir_;
  ServerReleaseManifest app;
  app.version = "1.0.0";
  app.url = server_->base_url() + "/packages/orvane-dev-app-1.0.0.tar.gz";
  app.sha256 = sha("app-1.0.0");
  ServerReleaseManifest runtime = app;
  runtime.sha256 = "../../../../../../" + sha("runtime-1.0.0").substr(18);
  auto r = split_deploy(*opened, via, host, false, kDeployToken, SplitRelease{app, runtime, platform_});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(display_desktop_error(r.error()),
            "release sha256 is not 64 lower-case hexadecimal digits: " + runtime.sha256);
  EXPECT_TRUE(host.events().empty());
}

// An upload that breaks off leaves part of a new package over the old one
// under the same name (a development package is always named alike). The old
// checksum file must not survive it, or a later deployment of the old
// package would skip its upload and extract the broken file.
TEST_F(DeployTest, AnUploadCutShortIsNotTakenForThePackageThatWasThere) {
  start_server("legacy");
  const fs::path dev = home_.path() / "dev" / "orvane-dev-server-0.1.0-dev.tar.gz";
  fs::create_directories(dev.parent_path());
  fs::copy_file(package("server-1.0.0"), dev);
  testing::ScopedEnv dev_env("ORVANE_DEV_DEV_RELEASE_PACKAGE", dev.string());
  deployed(LaunchMode::UpgradeIfNeeded);
  const std::string remote_package = dir_ + "/uploads/orvane-dev-server-0.1.0-dev.tar.gz";
  ASSERT_EQ(run("cat " + ssh::shell_quote(remote_package + ".sha256")), sha("server-1.0.0"));

  // A rebuilt development package whose upload dies after its first piece
  // has overwritten the start of the old one.
  testing::write_file(dev, noise(8 << 20));
  auto [relay, via, session] = open_relayed(dead_link_timings());
  ASSERT_TRUE(session.has_value());
  HeadlessHost host;
  host.on_event = [&](const HeadlessHost::Event& e) {
    if (!e.payload.is_string() || !e.payload.get<std::string>().starts_with("上传远端安装包 ")) return;
    // This runs on the deploying thread, so nothing more is sent meanwhile.
    for (int i = 0; i < 100; ++i) {
      auto r = ssh::run_remote_command(*session_, "sha256sum " + ssh::shell_quote(remote_package));
      if (r && !r->output.starts_with(sha("server-1.0.0"))) break;
      std::this_thread::sleep_for(50ms);
    }
    relay->freeze();
  };
  auto cut = ensure_remote_server(*session, via, host, LaunchMode::UpgradeIfNeeded, kDeployToken);
  session.reset();
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(run("sha256sum " + ssh::shell_quote(remote_package)).substr(0, 64), sha("server-1.0.0"));

  // Back to the old package: it is uploaded again and runs.
  fs::remove(dev);
  fs::copy_file(package("server-1.0.0"), dev);
  deployed(LaunchMode::ForceRedeploy);
  EXPECT_TRUE(shown("上传 release 包 orvane-dev-server-0.1.0-dev.tar.gz..."));
  EXPECT_EQ(health()["version"], "1.0.0");
}

}  // namespace
}  // namespace orvane::launch
