// The local service end to end: connect_local_service through the program's
// command table, under a throw-away HOME, against a release server of each
// test's own serving the fixture service packages (or packages a test makes
// itself). Every service an install starts is ended when its test ends.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <map>
#include <set>

#include "core/desktop_log.h"
#include "core/settings.h"
#include "launch/launch_result.h"
#include "launch/local_service.h"
#include "launch/local_service_commands.h"
#include "launch/local_service_process.h"
#include "launch/local_service_rig.h"
#include "launch/release_manifest.h"
#include "launch/release_root.h"
#include "launch/secret_forms.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "support/in_order.h"
#include "support/release_server.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "util/http_client.h"
#include "util/sha256.h"

namespace orvane::launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::closed_local_port;
using testing::emitted_lines;
using testing::end_process;
using testing::log_messages;
using testing::make_tar_gz;
using testing::process_alive;
using testing::read_text;
using testing::ReleaseRoot;
using testing::ScopedEnv;
using testing::service_packages;
using testing::service_pid;
using testing::tar_file;
using testing::TempHome;
using testing::TestReleaseServer;

// Longer than any install here takes; a command still running then hangs.
constexpr auto kCommandBound = 120s;

// Strips trailing whitespace alone; leading blanks stay. The cast matters because std::isspace is
// undefined for negative char values, which bytes of UTF-8 text can be. Text that is blank
// throughout comes back empty.
std::string trimmed(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

// The service's /health answer, or nullopt when it does not answer 200.
std::optional<Json> health(uint16_t port) {
  // Both limits turn a service that accepts but stays silent into nullopt after seconds, so a
  // caller's check fails instead of hanging.
  http::RequestOptions options;
  options.timeout = 5s;
  options.connect_timeout = 5s;
  auto r = http::get("http://127.0.0.1:" + std::to_string(port) + "/health", options, 1 << 20);
  if (!r || r->head.status != 200) return std::nullopt;
  // With exceptions switched off, a body that is not JSON parses to a discarded value, which the
  // next check turns into nullopt like a refused connection.
  Json j = Json::parse(r->body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

// The fixture packages' checksums (index.json of build_packages.sh).
std::string fixture_sha(const std::string& key) {
  const Json index = Json::parse(read_text(service_packages() / "index.json"));
  // at() throws for an unknown key, so a misspelt package name ends the test here and is not
  // compared as an empty digest.
  return index.at(key).at("sha256").get<std::string>();
}

using testing::in_order;

// Matches the start of a line, so a caller can leave out a tail it does not want to pin down. In a
// check that a line is absent, the same rule also catches variants with a different ending.
bool has_line(const std::vector<std::string>& lines, std::string_view prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// Tells a file left in place from one written again with the same bytes: the contents would agree,
// the inode does not. A path that cannot be examined gives 0.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A throw-away HOME, a release server on `release_root`, the program on the
// headless host, and the install roots whose services it must end.
class LocalRig {
 public:
  // The server must be listening before its address can go into the environment, and the program
  // is built once the throw-away HOME and the release address are both set. The initialiser list
  // follows the order in which the members are declared.
  explicit LocalRig(const fs::path& release_root, const std::string& release = "v1")
      : server_(release_root, release), release_env_(kReleaseServerVariable, server_.host_port()), program_(host_) {}

  // The program is shut down first, so that no command is left running to start a service after
  // the loop has looked. Members are destroyed after this body, so the temporary HOME still exists
  // while the pids are looked up. A service that cannot be ended fails the test.
  ~LocalRig() {
    program_.shutdown();
    for (const auto& root : roots_) {
      if (auto pid = service_pid(root)) {
        EXPECT_TRUE(end_process(*pid)) << "service " << *pid << " outlived its test";
      }
    }
  }

  // An install root under HOME whose service ends with the test.
  fs::path root(const std::string& name) {
    // The root is noted before the install runs, so its service is ended even when an assertion
    // leaves the test early. Nothing is created on disk here, which lets a test check that a
    // failed command made no folder.
    roots_.push_back(home_.path() / name);
    return roots_.back();
  }

  // Sends one call through the dispatcher and blocks until its reply arrives, so tests read as
  // straight sequences. The promise is shared because std::promise cannot be copied, while the
  // callback that captures it may be, and because the callback keeps it alive on whichever thread
  // answers.
  Reply connect(const Json& args) {
    auto answer = std::make_shared<std::promise<Reply>>();
    auto future = answer->get_future();
    Call c;
    c.name = "connect_local_service";
    c.payload = args;
    c.respond = [answer](Reply r) { answer->set_value(std::move(r)); };
    EXPECT_TRUE(program_.dispatcher().dispatch_command(std::move(c)));
    if (future.wait_for(kCommandBound) != std::future_status::ready) {
      ADD_FAILURE() << "connect_local_service did not answer";
      // Whatever it waits on was started by the install: end it, then the
      // command can answer.
      for (const auto& root : roots_) {
        if (auto pid = service_pid(root)) end_process(*pid);
      }
    }
    // Has no time limit of its own. After a timeout it relies on the loop above having ended what
    // the command was waiting for; the failure is already recorded by then.
    return future.get();
  }

  // Leaves out both login fields, which reads as no web login; tests that need one add
  // authUsername and authPassword to the result. It is static so that a test can build arguments
  // without a rig.
  static Json cfg(const std::string& install_root, uint16_t port) {
    return Json{{"installRoot", install_root}, {"localPort", port}};
  }

  std::vector<std::string> lines() const { return emitted_lines(host_); }
  // The lines emitted since the call to mark().
  size_t mark() const { return lines().size(); }
  std::vector<std::string> lines_since(size_t mark) const {
    // The mark is clamped to the current count, so a mark past the end yields an empty list and
    // not an iterator beyond the vector.
    auto all = lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(mark, all.size())), all.end());
  }
  std::vector<std::string> log() const { return log_messages(home_.app_data()); }
  // Read from disk at each call, so it gives what the program has stored by then; the file ends in
  // whitespace that is not part of the token.
  std::string token() const { return trimmed(read_text(home_.app_data() / "desktop-token")); }
  // Package downloads the release server has answered.
  size_t package_requests() const {
    // The access log also records the manifest requests, so the path prefix is what separates
    // downloads from version checks.
    size_t n = 0;
    for (const auto& r : server_.access_log()) n += r.path.starts_with("/packages/") ? 1 : 0;
    return n;
  }

  const fs::path& home() const { return home_.path(); }
  const fs::path app_data() const { return home_.app_data(); }
  TestReleaseServer& server() { return server_; }
  HeadlessHost& host() { return host_; }

 private:
  // Declaration order is construction order here, and it matters: HOME is redirected first, the
  // server comes before the variable that names it, and the host before the program that uses it.
  // Destruction runs the other way, so the program goes while its host and HOME still exist.
  TempHome home_;
  // A development package named in the environment of the test run would bypass the release
  // server, and the request counts and manifest versions checked below would no longer hold.
  ScopedEnv no_dev_package_{kDevReleasePackageVariable, nullptr};
  TestReleaseServer server_;
  ScopedEnv release_env_;
  HeadlessHost host_;
  Program program_;
  std::vector<fs::path> roots_;
};

// The trailing slash is part of the address the command reports; the embed address is this text
// with "?desktop_token=" and the token added directly.
std::string url_of(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// ---- Records and small rules ---------------------------------------------------

TEST(LocalServiceRecords, ReadsLocalConfigInBothForms) {
  // One row per input form. Rows with an error compare the whole text, because the command passes
  // it on to the caller inside its own "invalid args" message.
  struct Case {
    Json value;
    std::string error;  // empty: reads
  };
  // As the bridge hands them over: parsed from text (numbers unsigned).
  const Case kCases[] = {
      {Json::parse(R"({"installRoot": "~/svc", "localPort": 4100, "extra": 1})"), ""},
      {Json::parse(R"({"installRoot": "~/svc", "localPort": 4100, "authUsername": null, "authPassword": "pw"})"), ""},
      {Json::parse(R"(["~/svc", 4100, "u", "p"])"), ""},
      {Json::parse(R"({"localPort": 4100})"), "missing field `installRoot`"},
      {Json::parse(R"({"installRoot": "x"})"), "missing field `localPort`"},
      {Json::parse(R"({"installRoot": "x", "localPort": 70000})"), "invalid value: integer `70000`, expected u16"},
      {Json::parse(R"({"installRoot": "x", "localPort": "1"})"), "invalid type: string \"1\", expected u16"},
      {Json::parse(R"(["~/svc", 4100, "u"])"), "invalid length 3, expected struct LocalConfig with 4 elements"},
      {Json("x"), "invalid type: string \"x\", expected struct LocalConfig"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.dump());
    auto got = LocalConfig::from_json_value(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << got.error();
    } else {
      // ASSERT and not EXPECT: error() may not be read from a result that holds a value, so the
      // test has to stop here when a bad config is accepted.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
  // The positional form is read in the order root, port, user name, password. A null user name
  // counts as absent while the password is still kept: reading the record does not require the two
  // to come as a pair.
  auto seq = LocalConfig::from_json_value(Json::parse(R"(["r", 1, null, "p"])"));
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->install_root, "r");
  EXPECT_EQ(seq->local_port, 1);
  EXPECT_FALSE(seq->auth_username);
  EXPECT_EQ(seq->auth_password, "p");
}

TEST(LocalServiceRecords, ResolvesTheInstallRootAgainstHome) {
  TempHome home;
  const std::string h = home.path().string();
  struct Case {
    std::string given;
    std::string want;
  };
  // Surrounding blanks go first, then a leading "~" is replaced when it stands alone or is
  // followed by a slash. With HOME at /h, "  ~/svc \n" gives "/h/svc", whereas "~other/x" and a
  // "~" in the middle stay literal. A trailing slash is kept, and a blank root becomes the empty
  // string, which the command later refuses.
  const Case kCases[] = {
      {"  ~/svc \n", h + "/svc"}, {"~", h}, {"/opt/svc/", "/opt/svc/"}, {"~other/x", "~other/x"},
      {"x/~/y", "x/~/y"},         {"   ", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(resolve_local_install_root(c.given), c.want);
  }
}

TEST(LocalServiceRecords, NamesThePlatformThisProgramWasBuiltFor) {
  // The name is also part of the runtime manifest's file name, latest-<platform>.json, so a change
  // in spelling would make the install ask for a manifest under another name.
  auto platform = local_runtime_platform();
#if defined(__linux__) && defined(__x86_64__)
  ASSERT_TRUE(platform);
  EXPECT_EQ(*platform, "linux-x64");
#elif defined(__linux__) && defined(__aarch64__)
  ASSERT_TRUE(platform);
  EXPECT_EQ(*platform, "linux-arm64");
#else
  GTEST_SKIP() << "no runtime platform expected for this build";
#endif
}

TEST(LocalServiceRecords, ShowsTheScriptLinesWorthShowing) {
  // A newline is put between the two streams when the first does not end in one, and is not
  // doubled when it does. A second stream of whitespace alone adds nothing, not even the
  // separator. Bytes that are not valid UTF-8 become U+FFFD, since the text ends up in a JSON
  // reply.
  EXPECT_EQ(combine_process_output("out", "err\n"), "out\nerr\n");
  EXPECT_EQ(combine_process_output("out\n", "err"), "out\nerr");
  EXPECT_EQ(combine_process_output("", "err"), "err");
  EXPECT_EQ(combine_process_output("out", " \n\t"), "out");
  EXPECT_EQ(combine_process_output("bad \xff", ""), "bad \xEF\xBF\xBD");

  // Kept lines lose their carriage return but keep their leading and trailing spaces; "noise"
  // matches none of the known markers and is dropped.
  EXPECT_EQ(shown_install_lines("[install] a\r\nnoise\n  orvane-dev x  \nCollecting y\r\nDone failed"),
            (std::vector<std::string>{"[install] a", "  orvane-dev x  ", "Collecting y", "Done failed"}));
  // The markers are case-sensitive, so "[INSTALL]" and "collecting" do not count, and empty lines
  // are dropped as well.
  EXPECT_EQ(shown_install_lines("[INSTALL] no\ncollecting no\n\n"), std::vector<std::string>{});
}

// ---- The command ----------------------------------------------------------------

TEST(LocalService, InstallsStartsAndAnswersHealthThenSkipsWhatIsInPlace) {
  // Three calls with the same config share one rig: a first install, a repeat, and a forced
  // repeat. The later steps compare against the pid, inode, token and request count left by the
  // earlier ones, so they cannot be reordered or split up.
  LocalRig rig(service_packages());
  const uint16_t port = closed_local_port();
  const fs::path root = rig.root("svc");
  // The blanks around the root and the user name are deliberate: the reply must name the resolved
  // path, and the login digest further down is computed over "alice" without them.
  Json args{{"cfg", {{"installRoot", " ~/svc "}, {"localPort", port}, {"authUsername", " alice "},
                     {"authPassword", "pw secret"}}}};

  Reply first = rig.connect(args);
  ASSERT_TRUE(first) << first.error();
  const std::string token = rig.token();
  ASSERT_EQ(token.size(), 43u);
  // Collects the keys in iteration order to pin the order of the reply's fields. The expected
  // order is not alphabetical, so this also relies on Json keeping fields in the order they were
  // inserted.
  std::vector<std::string> keys;
  for (const auto& [k, v] : first->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"url", "embedUrl", "localPort", "remotePort", "installRoot", "log"}));
  EXPECT_EQ(first->at("url"), url_of(port));
  EXPECT_EQ(first->at("embedUrl"), url_of(port) + "?desktop_token=" + token);
  EXPECT_EQ(first->at("localPort"), port);
  EXPECT_EQ(first->at("remotePort"), port);
  EXPECT_EQ(first->at("installRoot"), root.string());
  EXPECT_NE(first->at("log").get<std::string>().find("[install] service 1.0.0 started"), std::string::npos);

  auto up = health(port);
  // ASSERT because the optional is dereferenced right below.
  ASSERT_TRUE(up) << "the service does not answer /health";
  EXPECT_EQ(up->at("version"), "1.0.0");
  EXPECT_EQ(up->at("runtime_version"), "1.0.0");
  // Shows that the user name and password got all the way to the running service and not just into
  // the install script.
  EXPECT_EQ(up->at("login"), true);

  // The layout under the install root.
  const std::string app_sha = fixture_sha("app-1.0.0");
  const std::string runtime_sha = fixture_sha("runtime-1.0.0");
  const std::string package = "orvane-dev-app-1.0.0-" + app_sha.substr(0, 12) + ".tar.gz";
  // Folder and package names carry the first 12 hex digits of the checksum, while the marker files
  // under uploads and run hold the full digest.
  const fs::path app_dir = root / "releases" / ("app-" + app_sha.substr(0, 12));
  // read_symlink returns the stored target without following it. The target is a bare sibling name
  // and not an absolute path, so the link holds no trace of where the install root lies.
  EXPECT_EQ(fs::read_symlink(root / "releases/current"), fs::path("app-" + app_sha.substr(0, 12)));
  EXPECT_EQ(read_text(root / "uploads" / (package + ".sha256")), app_sha + "\n");
  EXPECT_TRUE(fs::exists(root / "uploads" / package));
  EXPECT_EQ(read_text(app_dir / "orvane_dev/VERSION"), "1.0.0\n");
  EXPECT_TRUE(fs::exists(root / "runtime" / runtime_sha.substr(0, 12) / "runtime_assets/manifest.json"));
  EXPECT_EQ(trimmed(read_text(root / "run/app.sha256")), app_sha);
  // The length has to be given because the text contains a NUL: 5 for "alice", 1 for the NUL and 9
  // for "pw secret" make 15. Built from the literal alone, the string would stop after "alice".
  EXPECT_EQ(trimmed(read_text(root / "run/auth.sha256")), sha256_hex(std::string("alice\0pw secret", 15)));
  // The script is told of this folder through ORVANE_DEV_DATA_ROOT, but the install itself must
  // not create it.
  EXPECT_FALSE(fs::exists(root / "data-local"));

  const std::string runtime_package =
      "orvane-dev-runtime-linux-x64-1.0.0-" + runtime_sha.substr(0, 12) + ".tar.gz";
  const auto lines = rig.lines();
  // Pins the sequence of progress lines. The started line contains the pid, so it also proves that
  // the pid found for this root belongs to the service this very run started.
  EXPECT_TRUE(in_order(lines, {"检查远端 app 包版本...", "准备本机安装目录...", "检查远端 runtime 包版本...",
                               "解压本机 runtime 包 " + runtime_package + " (linux-x64)...",
                               "复制本机 release 包 " + package + "...", "准备解压本机服务...",
                               "解压本机服务包 " + package + "...", "运行本机安装脚本...",
                               "本机安装: [install] service 1.0.0 started on 127.0.0.1:" + std::to_string(port) +
                                   " (pid " + std::to_string(*service_pid(root)) + ")",
                               "本机服务安装完成", "本机服务已连接：" + url_of(port)}))
      << ::testing::PrintToString(lines);
  // The download lines are checked by prefix and apart from the ordered list, so neither their
  // place in the sequence nor their ending is fixed here.
  EXPECT_TRUE(has_line(lines, "下载 本机 app 包 1.0.0 (" + app_sha.substr(0, 12) + ")"));
  EXPECT_TRUE(has_line(lines, "下载 本机 runtime 包 1.0.0"));
  const auto log = rig.log();
  EXPECT_EQ(log.front(), "command connect_local_service port=" + std::to_string(port) + " force_redeploy=false");
  // The login digest is treated as a secret beside the token and the password, because the script
  // receives it too and it is derived from the password.
  for (const std::string& secret : {token, std::string("pw secret"), sha256_hex(std::string("alice\0pw secret", 15))}) {
    for (const auto& l : lines) EXPECT_EQ(l.find(secret), std::string::npos) << l;
    for (const auto& l : log) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  EXPECT_EQ(rig.package_requests(), 2u);  // app and runtime

  // Second call: nothing downloaded, copied or unpacked again; the install
  // script runs again, which restarts the service.
  const pid_t first_pid = *service_pid(root);
  // Taken before the second call. Unpacking again would write a new file, so an unchanged inode
  // shows that the skip was real and not merely announced.
  const ino_t version_inode = inode_of(app_dir / "orvane_dev/VERSION");
  // Lines pile up over the whole life of the rig; without a fresh mark the first call's lines
  // could satisfy or spoil the checks on the second.
  size_t mark = rig.mark();
  Reply second = rig.connect(args);
  ASSERT_TRUE(second) << second.error();
  auto again = rig.lines_since(mark);
  EXPECT_TRUE(in_order(again, {"本机 runtime 包 sha 匹配，跳过解压", "本机 release 包已是最新，跳过复制",
                               "本机服务 app 包 sha 匹配，跳过解压", "运行本机安装脚本...", "本机服务安装完成"}))
      << ::testing::PrintToString(again);
  EXPECT_FALSE(has_line(again, "复制本机 release 包"));
  EXPECT_FALSE(has_line(again, "解压本机"));
  EXPECT_TRUE(has_line(again, "本机 app 包 1.0.0 已缓存"));
  // The count runs from the start of the rig, so a total that is still 2 means this call
  // downloaded nothing.
  EXPECT_EQ(rig.package_requests(), 2u);
  EXPECT_EQ(inode_of(app_dir / "orvane_dev/VERSION"), version_inode);
  // Equal embed addresses mean the stored token was reused; a new one for each install would
  // invalidate addresses handed out earlier.
  EXPECT_EQ(second->at("embedUrl"), first->at("embedUrl"));
  EXPECT_NE(*service_pid(root), first_pid);
  // Both services use the same port, so the old process has to be gone for the new one to serve
  // there.
  EXPECT_FALSE(process_alive(first_pid));
  EXPECT_TRUE(health(port));

  // forceRedeploy unpacks both packages again but still skips the copy.
  mark = rig.mark();
  Json forced = args;
  // The flag sits beside cfg in the arguments and not inside it.
  forced["forceRedeploy"] = true;
  Reply third = rig.connect(forced);
  ASSERT_TRUE(third) << third.error();
  auto force_lines = rig.lines_since(mark);
  EXPECT_TRUE(in_order(force_lines, {"解压本机 runtime 包 " + runtime_package + " (linux-x64)...",
                                     "本机 release 包已是最新，跳过复制", "解压本机服务包 " + package + "..."}))
      << ::testing::PrintToString(force_lines);
  // Forcing concerns unpacking alone: the packages still come from the local cache, so the total
  // stays at 2.
  EXPECT_EQ(rig.package_requests(), 2u);
  EXPECT_NE(inode_of(app_dir / "orvane_dev/VERSION"), version_inode);
  const auto force_log = rig.log();
  // The log also holds the two earlier calls, so the whole of it is searched; its first entry is
  // still the one with force_redeploy=false.
  EXPECT_NE(std::find(force_log.begin(), force_log.end(),
                      "command connect_local_service port=" + std::to_string(port) + " force_redeploy=true"),
            force_log.end());
  EXPECT_TRUE(health(port));
}

TEST(LocalService, UpgradesWhenTheManifestVersionChanges) {
  LocalRig rig(service_packages());
  const uint16_t port = closed_local_port();
  const fs::path root = rig.root("svc");
  const Json args{{"cfg", LocalRig::cfg("~/svc", port)}};
  ASSERT_TRUE(rig.connect(args));
  // Has to be read before the upgrade, since afterwards the same lookup gives the new service's
  // pid.
  const pid_t old_pid = *service_pid(root);
  const std::string old_sha = fixture_sha("app-1.0.0");

  // Switches the running server to another release, so the next manifest request sees app 1.1.0
  // while the runtime stays at 1.0.0. The counts below follow from that: one download for the new
  // app and none added for the runtime.
  ASSERT_TRUE(rig.server().set(R"({"release": "v2"})"));
  const size_t mark = rig.mark();
  Reply upgraded = rig.connect(args);
  ASSERT_TRUE(upgraded) << upgraded.error();

  const std::string new_sha = fixture_sha("app-1.1.0");
  const std::string package = "orvane-dev-app-1.1.0-" + new_sha.substr(0, 12) + ".tar.gz";
  auto lines = rig.lines_since(mark);
  EXPECT_TRUE(in_order(lines, {"本机 runtime 包 sha 匹配，跳过解压", "复制本机 release 包 " + package + "...",
                               "解压本机服务包 " + package + "..."}))
      << ::testing::PrintToString(lines);
  EXPECT_EQ(rig.server().requests_for("/packages/orvane-dev-app-1.1.0.tar.gz").size(), 1u);
  EXPECT_EQ(rig.server().requests_for("/packages/orvane-dev-runtime-1.0.0.tar.gz").size(), 1u);  // the first call's
  EXPECT_EQ(fs::read_symlink(root / "releases/current"), fs::path("app-" + new_sha.substr(0, 12)));
  EXPECT_TRUE(fs::exists(root / "releases" / ("app-" + old_sha.substr(0, 12))));  // never deleted
  auto up = health(port);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->at("version"), "1.1.0");
  EXPECT_FALSE(process_alive(old_pid));
}

TEST(LocalService, DevelopmentPackageIsUnpackedIntoCurrentThenSplitTakesOver) {
  LocalRig rig(service_packages());
  const uint16_t port = closed_local_port();
  const fs::path root = rig.root("svc");
  const Json args{{"cfg", LocalRig::cfg("~/svc", port)}};
  {
    // The override lasts for this block alone. Once it is gone, the second connect goes back to
    // the release server and has to convert the layout that the development package left.
    ScopedEnv dev(kDevReleasePackageVariable,
                  (service_packages() / "common/packages/orvane-dev-server-1.0.0.tar.gz").string());
    Reply legacy = rig.connect(args);
    ASSERT_TRUE(legacy) << legacy.error();
  }
  EXPECT_TRUE(rig.server().access_log().empty()) << "the development package needs no release server";
  // symlink_status looks at the entry itself. Plain is_directory would follow a link and also
  // accept the layout with a link to a release folder, which is what this line must tell apart.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(root / "releases/current")));
  EXPECT_EQ(read_text(root / "releases/current/orvane_dev/VERSION"), "1.0.0\n");
  EXPECT_FALSE(fs::exists(root / "run/app.sha256"));  // no ORVANE_DEV_APP_SHA in the legacy form
  auto up = health(port);
  ASSERT_TRUE(up);
  // The development package brings no separate runtime, so the service reports null here; the
  // split install afterwards fills the field in.
  EXPECT_TRUE(up->at("runtime_version").is_null());

  Reply split = rig.connect(args);
  ASSERT_TRUE(split) << split.error();
  // A real directory has to give way to a link of the same name, and the service has to come up
  // again from the linked release.
  EXPECT_TRUE(fs::is_symlink(root / "releases/current"));
  EXPECT_EQ(fs::read_symlink(root / "releases/current"), fs::path("app-" + fixture_sha("app-1.0.0").substr(0, 12)));
  up = health(port);
  ASSERT_TRUE(up);
  EXPECT_EQ(up->at("runtime_version"), "1.0.0");
}

TEST(LocalService, ReleaseServerDownWithNothingCachedFails) {
  LocalRig rig(service_packages());
  const fs::path root = rig.root("svc");
  // Shadows the rig's own server address until the end of the test. It takes effect although the
  // program already exists, because the address is looked up when the command runs.
  ScopedEnv down(kReleaseServerVariable, "127.0.0.1:" + std::to_string(closed_local_port()));
  Reply r = rig.connect({{"cfg", LocalRig::cfg("~/svc", closed_local_port())}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("获取远端 app 包信息失败: ")) << r.error();
  EXPECT_FALSE(fs::exists(root)) << "nothing is laid out before the package is known";
  // The whole list is compared, so the command must stop after announcing the version check and
  // emit nothing about folders or packages.
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"检查远端 app 包版本..."});
}

TEST(LocalService, ReleaseServerDownAfterAnInstallUsesTheCache) {
  LocalRig rig(service_packages());
  const uint16_t port = closed_local_port();
  const fs::path root = rig.root("svc");
  const Json args{{"cfg", LocalRig::cfg("~/svc", port)}};
  // Fills the package cache and lays out the root; the rest of the test depends on this having
  // worked.
  ASSERT_TRUE(rig.connect(args));

  // Placed after the install on purpose: with the address replaced any earlier, there would be
  // nothing cached to fall back on.
  ScopedEnv down(kReleaseServerVariable, "127.0.0.1:" + std::to_string(closed_local_port()));
  const size_t mark = rig.mark();
  Reply offline = rig.connect(args);
  ASSERT_TRUE(offline) << offline.error();
  auto lines = rig.lines_since(mark);
  // The app and the runtime fall back separately, each with its own line, and the install then
  // goes through to the end as it does online.
  EXPECT_TRUE(in_order(lines, {"更新服务暂不可用，使用本机缓存 app 包 1.0.0", "本机 app 包 1.0.0 已缓存",
                               "更新服务暂不可用，使用本机缓存 runtime 包 1.0.0", "本机服务 app 包 sha 匹配，跳过解压",
                               "本机服务安装完成"}))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(health(port));
}

TEST(LocalService, RejectsBadArgumentsBeforeTheBody) {
  LocalRig rig(service_packages());
  struct Case {
    Json args;
    std::string error;
  };
  // Each row fails while the arguments are being read, at a different one: cfg absent, cfg
  // incomplete, forceRedeploy of the wrong type, profiles of the wrong type. The messages name the
  // argument and the command, and callers see them word for word.
  const Case kCases[] = {
      {Json::object(), "invalid args `cfg` for command `connect_local_service`: command connect_local_service missing "
                       "required key cfg"},
      {Json::parse(R"({"cfg": {"localPort": 1}})"),
       "invalid args `cfg` for command `connect_local_service`: missing field `installRoot`"},
      {Json{{"cfg", LocalRig::cfg("~/x", 1)}, {"forceRedeploy", "yes"}},
       "invalid args `forceRedeploy` for command `connect_local_service`: invalid type: string \"yes\", expected a "
       "boolean"},
      {Json{{"cfg", LocalRig::cfg("~/x", 1)}, {"profiles", Json::object()}},
       "invalid args `profiles` for command `connect_local_service`: invalid type: map, expected a sequence"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args.dump());
    Reply r = rig.connect(c.args);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The command's body writes a "command connect_local_service" entry as its first log line, so an
  // empty log shows that it was not entered.
  EXPECT_TRUE(rig.log().empty()) << "the body never ran";
  EXPECT_TRUE(rig.server().access_log().empty());
}

TEST(LocalService, BlankInstallRootOrPortZeroFailsAfterTheToken) {
  struct Case {
    const char* name;
    std::string install_root;
    uint16_t port;
    std::string error;
  };
  // Port 0 would let the service take a port nobody learns while the answer
  // named "http://127.0.0.1:0/".
  const Case kCases[] = {
      {"blank install root", " \t ", closed_local_port(), "install root is required"},
      {"port 0", "~/orvane", 0, "local port must be between 1 and 65535"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per row gives each its own HOME. With a shared one, the second row would find
    // the first row's token and prove nothing about its own call.
    LocalRig rig(service_packages());
    Reply r = rig.connect({{"cfg", LocalRig::cfg(c.install_root, c.port)}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The token is stored before the root and the port are checked, so it exists even though the
    // call failed; the release server, in contrast, has not been contacted.
    EXPECT_EQ(rig.token().size(), 43u);
    EXPECT_TRUE(rig.server().access_log().empty());
  }
}

// ---- Packages of a test's own ------------------------------------------------------

// A release root whose app package is `app_entries` (version `version`) and
// whose runtime package is a minimal one for this machine's platform.
struct Published {
  // Both digests are handed back because the install derives folder names from them and passes
  // them to the script, and a test needs them to work out the expected values.
  std::string app_sha;
  std::string runtime_sha;
};
// Writes the packages first and then the manifests that point to them. Publishing again into the
// same root puts a newer version behind the same manifest names, which is how a loop moves from
// one package to the next.
Published publish(ReleaseRoot& root, const std::vector<testing::TarEntry>& app_entries, const std::string& version,
                  bool with_requirements = true) {
  auto app = root.add_package("orvane-dev-app-" + version + ".tar.gz", make_tar_gz(app_entries), version);
  // A recognisable value in the shape of a SHA-256 digest, 64 hex digits. Without it the manifest
  // has no requirements digest, and the script must then not be given that variable.
  if (with_requirements) app.requirements_sha256 = std::string(64, 'e');
  root.put_manifest("v1", "server/app/latest.json", app);
  const auto runtime = root.add_package("orvane-dev-runtime-" + version + ".tar.gz",
                                        make_tar_gz({tar_file("runtime_assets/manifest.json", "{}")}), version);
  // The platform is dereferenced unchecked, so this helper can be used only on a platform for
  // which local_runtime_platform has a name.
  root.put_manifest("v1", "server/runtime/latest-" + *local_runtime_platform() + ".json", runtime);
  return {app.sha256, runtime.sha256};
}

// An install script that records what it was started with under R/probe,
// prints a few lines on both streams (and, with R/.probe-url, the service's
// address with the desktop token; with R/.probe-secrets, runs that file
// first) and exits with the number in R/.probe-exit (0 without one).
constexpr char kProbeScript[] = R"SH(#!/usr/bin/env bash
set -u
root=$ORVANE_DEV_INSTALL_ROOT
out=$root/probe
mkdir -p "$out" "$root/run"
env -0 >"$out/env"
cp /proc/$$/cmdline "$out/cmdline"
read -r stat </proc/$$/stat
printf '%s\n' "$stat" >"$out/stat"
printf '%s\n' "$$" >"$out/pid"
readlink /proc/$$/fd/0 >"$out/stdin"
for f in /proc/$$/fd/*; do printf '%s %s\n' "${f##*/}" "$(readlink "$f")"; done >"$out/fds"
if [ -f "$root/.probe-url" ]; then
  url="http://127.0.0.1:$ORVANE_DEV_PORT/?desktop_token=$ORVANE_DESKTOP_TOKEN"
  printf '[install] serving %s\n' "$url"
  printf 'orvane-dev: see %s\n' "$url" >&2
fi
if [ -f "$root/.probe-secrets" ]; then . "$root/.probe-secrets"; fi
printf '[install] first step\n'
printf 'plain noise\n'
printf 'orvane-dev: note\r\n'
printf 'to stderr: started\n' >&2
printf '[install] last line'
if [ -f "$root/.probe-exit" ]; then exit "$(cat "$root/.probe-exit")"; fi
)SH";

// The entries lie under one leading folder, which unpacking drops: top/orvane_dev/VERSION ends up
// as orvane_dev/VERSION in the release folder. The version text changes the archive's bytes, so
// each version gets its own checksum and with it a folder of its own.
std::vector<testing::TarEntry> probe_package(const std::string& version) {
  return {tar_file("top/orvane_dev/VERSION", version + "\n"),
          tar_file("top/orvane_dev/scripts/install_remote.sh", kProbeScript, 0755)};
}

// The install variables (and ORVANE_TEST_INHERITED) of a NUL-separated
// environment; the rest of what the desktop inherited does not matter here.
std::map<std::string, std::string> orvane_variables(const std::string& env_nul) {
  // Uses the program's own list of names, so a variable added there is picked up here and has to
  // be expected by the test as well.
  const auto& names = local_install_variable_names();
  std::map<std::string, std::string> out;
  size_t start = 0;
  // Walks the block entry by entry. For "A=1\0B=2\0", 8 bytes long, the entries start at 0 and 4,
  // and the next start, 8, ends the loop. A last entry without its NUL is read up to the end of
  // the text.
  while (start < env_nul.size()) {
    size_t end = env_nul.find('\0', start);
    if (end == std::string::npos) end = env_nul.size();
    const std::string entry = env_nul.substr(start, end - start);
    // The first "=" splits name from value, so a value may contain more of them. An entry without
    // one is skipped by the npos check.
    const size_t eq = entry.find('=');
    const std::string name = entry.substr(0, eq);
    if (eq != std::string::npos &&
        (name == "ORVANE_TEST_INHERITED" || std::find(names.begin(), names.end(), name) != names.end())) {
      out[name] = entry.substr(eq + 1);
    }
    start = end + 1;
  }
  return out;
}

TEST(LocalService, RunsTheScriptWithExactlyItsEnvironmentDetachedAndWithoutOurDescriptors) {
  ReleaseRoot release;
  LocalRig rig(release.path());
  // A listening socket the desktop holds without close-on-exec (as a tunnel
  // listener might): it must not reach the script.
  const int leaky = ::socket(AF_INET, SOCK_STREAM, 0);
  // A socket() failure would return -1 and leave nothing to leak, and the descriptor check further
  // down would then pass without testing anything.
  ASSERT_GE(leaky, 0);
  // Values from the desktop's own environment that the install leaves out
  // must not reach the script either; an unrelated variable does.
  ScopedEnv stale_password("ORVANE_AUTH_PASSWORD", "stale");
  ScopedEnv stale_requirements("ORVANE_DEV_REQUIREMENTS_SHA", "stale");
  ScopedEnv inherited("ORVANE_TEST_INHERITED", "kept");

  struct Case {
    const char* name;
    Json login;  // authUsername, authPassword
    bool with_requirements;
  };
  const Case kCases[] = {
      {"no web login, no requirements digest", Json::object(), false},
      {"web login", Json{{"authUsername", "  bob "}, {"authPassword", " p'w \"x\" $HOME "}}, true},
      {"empty password is no login", Json{{"authUsername", "bob"}, {"authPassword", ""}}, true},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case has a version and a root of its own, so that no probe output or unpacked release
    // of the previous case can be mistaken for this one's.
    const std::string version = "9.0." + std::to_string(n++);
    const Published published = publish(release, probe_package(version), version, c.with_requirements);
    const uint16_t port = closed_local_port();
    const fs::path root = rig.root("probe-" + version);
    Json cfg = LocalRig::cfg(root.string(), port);
    // Merges the login fields into the config; for the first case the object is empty and the
    // config stays without a login.
    cfg.update(c.login);
    const size_t mark = rig.mark();
    Reply r = rig.connect({{"cfg", cfg}});
    ASSERT_TRUE(r) << r.error();

    const std::string& app_sha = published.app_sha;
    const std::string& runtime_sha = published.runtime_sha;
    // The complete map is compared later, so an unexpected variable fails as surely as an absent
    // one. That is what catches the stale password and requirements digest set above in the cases
    // that do not pass their own.
    std::map<std::string, std::string> want = {
        {"ORVANE_DEV_INSTALL_ROOT", root.string()},
        {"ORVANE_DEV_PORT", std::to_string(port)},
        {"ORVANE_DEV_HOST", "127.0.0.1"},
        {"ORVANE_DEV_DATA_ROOT", (root / "data-local").string()},
        {"ORVANE_DEV_RESTART", "1"},
        {"ORVANE_AUTH_COOKIE_SAMESITE", "lax"},
        {"ORVANE_DESKTOP_TOKEN", rig.token()},
        {"ORVANE_DEV_DESKTOP_RUNTIME_MARKER", "cookie-samesite-lax-v1"},
        {"ORVANE_DEV_APP_SHA", app_sha},
        {"ORVANE_DEV_RUNTIME_ROOT", (root / "runtime" / runtime_sha.substr(0, 12)).string()},
        {"ORVANE_DEV_RUNTIME_SHA", runtime_sha},
        {"ORVANE_TEST_INHERITED", "kept"},
    };
    if (c.with_requirements) want["ORVANE_DEV_REQUIREMENTS_SHA"] = std::string(64, 'e');
    // contains() goes first because operator[] on a const Json must not be used with an absent
    // key. An empty password counts as no login, so the user name is then left out too.
    if (c.login.contains("authPassword") && !c.login["authPassword"].get<std::string>().empty()) {
      const std::string password = c.login["authPassword"];
      want["ORVANE_AUTH_USER"] = "bob";
      // The password is expected byte for byte, with its outer blanks, quotes and "$HOME" intact,
      // whereas the user name "  bob " arrives trimmed. Passing it through a shell would change
      // it.
      want["ORVANE_AUTH_PASSWORD"] = password;
      // The NUL is added as a one-character string; appended as the literal "\0" it would count as
      // empty text, and the digest would cover the name and the password run together.
      want["ORVANE_DEV_AUTH_HASH"] = sha256_hex("bob" + std::string(1, '\0') + password);
    }
    const fs::path probe = root / "probe";
    EXPECT_EQ(orvane_variables(read_text(probe / "env")), want);

    // No secret on the command line: bash and the script's path only.
    const std::string script = (root / "releases" / ("app-" + app_sha.substr(0, 12)) /
                                "orvane_dev/scripts/install_remote.sh").string();
    // /proc gives the arguments with a NUL after each, so this comparison also rules out further
    // arguments behind the script's path.
    EXPECT_EQ(read_text(probe / "cmdline"), "bash" + std::string(1, '\0') + script + std::string(1, '\0'));
    // A session of its own, standard input from /dev/null, no socket of ours.
    const long script_pid = std::stol(read_text(probe / "pid"));
    // The second field of the stat line is the process name in parentheses and may itself contain
    // blanks or parentheses, so reading starts two characters after the last ")". From "50 (bash)
    // S 1 50 50 ..." that leaves "S 1 50 50 ...": state, parent, process group and session.
    std::istringstream stat(read_text(probe / "stat").substr(read_text(probe / "stat").rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    stat >> state >> ppid >> pgrp >> session;
    // A process whose session id equals its own pid leads that session. The next check makes sure
    // it is not the session this test runs in.
    EXPECT_EQ(session, script_pid);
    EXPECT_NE(session, static_cast<long>(::getsid(0)));
    EXPECT_EQ(trimmed(read_text(probe / "stdin")), "/dev/null");
    // An inherited socket would be listed as a link to "socket:[...]", so the descriptor opened
    // before the loop would show up here.
    EXPECT_EQ(read_text(probe / "fds").find("socket:"), std::string::npos) << read_text(probe / "fds");

    // The output: returned whole, and the lines worth showing emitted after
    // the script ended.
    const std::string output =
        "[install] first step\nplain noise\norvane-dev: note\r\n[install] last line\nto stderr: started\n";
    EXPECT_EQ(r->at("log"), output);
    auto lines = rig.lines_since(mark);
    EXPECT_TRUE(in_order(lines, {"运行本机安装脚本...", "本机安装: [install] first step", "本机安装: orvane-dev: note",
                                 "本机安装: [install] last line", "本机安装: to stderr: started", "本机服务安装完成"}))
        << ::testing::PrintToString(lines);
    EXPECT_FALSE(has_line(lines, "本机安装: plain noise"));
    for (const auto& l : lines) EXPECT_EQ(l.find(rig.token()), std::string::npos) << l;
  }
  ::close(leaky);
}

TEST(LocalService, FailingScriptFailsTheCommandWithItsOutput) {
  ReleaseRoot release;
  publish(release, probe_package("9.1.0"), "9.1.0");
  LocalRig rig(release.path());
  const fs::path root = rig.root("probe");
  // Puts a file into the root before the install, which therefore has to accept a folder that
  // already exists and leave unrelated files in it alone.
  testing::write_bytes(root / ".probe-exit", "7\n");
  Reply r = rig.connect({{"cfg", LocalRig::cfg(root.string(), closed_local_port())}});
  ASSERT_FALSE(r);
  // The failure text carries the complete output, including the plain line that is not shown as
  // progress, so the cause can be read from the reply.
  EXPECT_EQ(r.error(),
            "local install failed with status 7:\n"
            "[install] first step\nplain noise\norvane-dev: note\r\n[install] last line\nto stderr: started\n");
  EXPECT_FALSE(has_line(rig.lines(), "本机服务安装完成"));
}

// The script is given the desktop token and prints the service's address
// with it: neither the shown lines, nor the failure text, nor the log of a
// success carry the token.
TEST(LocalService, ATokenUrlTheScriptPrintsIsRedactedInLinesFailureAndLog) {
  ReleaseRoot release;
  publish(release, probe_package("9.2.0"), "9.2.0");
  LocalRig rig(release.path());
  // Runs the failing and the succeeding script in turn, because the output takes a different way
  // out in each: in the error text for 7, in the reply's log field for 0.
  for (const int exit_code : {7, 0}) {
    SCOPED_TRACE(exit_code);
    const uint16_t port = closed_local_port();
    const fs::path root = rig.root("probe-url-" + std::to_string(exit_code));
    testing::write_bytes(root / ".probe-url", "");
    testing::write_bytes(root / ".probe-exit", std::to_string(exit_code) + "\n");
    const size_t mark = rig.mark();
    Reply r = rig.connect({{"cfg", LocalRig::cfg(root.string(), port)}});
    const std::string url = url_of(port) + "?desktop_token=";
    // The expected text comes from the program's own redaction, so the ASSERT below is needed: if
    // that function returned the address unchanged, both sides would agree and the leak would go
    // unnoticed.
    const std::string redacted = redact_url_for_log(url + rig.token());
    ASSERT_EQ(redacted.find(rig.token()), std::string::npos);
    // The address appears twice, once on each stream, so both have to be redacted; the line from
    // standard error comes after the whole of standard output.
    const std::string output = "[install] serving " + redacted +
                               "\n[install] first step\nplain noise\norvane-dev: note\r\n[install] last line\n"
                               "orvane-dev: see " + redacted + "\nto stderr: started\n";
    if (exit_code != 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "local install failed with status 7:\n" + output);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->at("log"), output);
    }
    const auto lines = rig.lines_since(mark);
    EXPECT_TRUE(in_order(lines, {"本机安装: [install] serving " + redacted, "本机安装: orvane-dev: see " + redacted}))
        << ::testing::PrintToString(lines);
    for (const auto& l : lines) EXPECT_EQ(l.find(rig.token()), std::string::npos) << l;
  }
}

// The run knows every secret it hands the script: each is blanked wherever
// the script prints it and however it is spelled, in the shown lines, the
// failure text and desktop.log.
TEST(LocalService, EverySecretTheRunHandsOverIsBlankedInEveryForm) {
  ReleaseRoot release;
  publish(release, probe_package("9.3.0"), "9.3.0");
  LocalRig rig(release.path());
  const fs::path root = rig.root("probe-secrets");
  // The probe script sources this file in its own shell, so the commands in it can use the token
  // and login variables the install handed over.
  testing::write_bytes(root / ".probe-secrets", testing::kPrintSecretForms);
  testing::write_bytes(root / ".probe-exit", "3\n");
  Json cfg = LocalRig::cfg(root.string(), closed_local_port());
  cfg["authUsername"] = "alice";
  cfg["authPassword"] = testing::kSecretFormsPassword;
  const size_t mark = rig.mark();
  Reply r = rig.connect({{"cfg", cfg}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("local install failed with status 3:")) << r.error();
  // The lines have to be present in their blanked form. Without this, output that was dropped
  // altogether would pass the searches for secrets further down.
  for (const auto& line : testing::secret_form_lines()) EXPECT_NE(r.error().find(line + "\n"), std::string::npos) << line;
  EXPECT_NE(r.error().find(testing::kTracedHeader), std::string::npos) << r.error();

  std::vector<std::string> want;
  for (const auto& line : testing::secret_form_lines()) want.push_back("本机安装: " + line);
  const auto lines = rig.lines_since(mark);
  EXPECT_TRUE(in_order(lines, want)) << ::testing::PrintToString(lines);
  // Reads the raw file and not the parsed messages, so that text outside a message field is
  // searched too.
  const std::string log = read_text(rig.app_data() / "desktop.log");
  for (const auto& needle : testing::secret_form_needles(rig.token())) {
    EXPECT_EQ(r.error().find(needle), std::string::npos) << needle << " in\n" << r.error();
    for (const auto& line : lines) EXPECT_EQ(line.find(needle), std::string::npos) << needle << " in " << line;
    EXPECT_EQ(log.find(needle), std::string::npos) << needle << " in desktop.log";
  }
}

TEST(LocalService, HostilePackageIsRefusedAndLeavesNothingOutsideItsFolder) {
  ReleaseRoot release;
  LocalRig rig(release.path());
  // Lies in HOME beside the install roots, where a file that escapes would land, and does not
  // exist beforehand.
  const fs::path outside = rig.home() / "outside";
  struct Case {
    const char* name;
    std::vector<testing::TarEntry> extra;
    std::string want;
  };
  // The targets are counted to reach that folder. A link at the top of the release folder with
  // "../../../outside" climbs through releases and the install root to HOME. In the link rows a
  // second entry is written through the link, so following it would leave a file outside.
  const std::vector<Case> kCases = {
      {"absolute path", {tar_file(outside.string() + "/abs", "x")}, "absolute path in package"},
      {"dot-dot", {tar_file("top/../../../../outside/dotdot", "x")}, "\"..\" in package path"},
      {"escaping link", {testing::tar_symlink("top/esc", outside.string()), tar_file("top/esc/through", "x")},
       "link in package points outside its folder"},
      {"relative escaping link",
       {testing::tar_symlink("top/up", "../../../outside"), tar_file("top/up/through", "x")},
       "link in package points outside its folder"},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string version = "6.6." + std::to_string(n++);
    auto entries = probe_package(version);
    // The bad entries follow the two good ones, so a refusal may come when part of the package is
    // already unpacked. The check for an empty releases folder covers the removal of such a
    // remainder.
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    publish(release, entries, version);
    const fs::path root = rig.root("hostile-" + version);
    Reply r = rig.connect({{"cfg", LocalRig::cfg(root.string(), closed_local_port())}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("local package extract failed: ")) << r.error();
    EXPECT_NE(r.error().find(c.want), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(outside)) << "something was written outside the install root";
    // symlink_status also reports a link whose target does not exist; a plain exists() would
    // follow it and see nothing there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "releases/current")));
    std::vector<std::string> releases;
    for (const auto& e : fs::directory_iterator(root / "releases")) releases.push_back(e.path().filename());
    EXPECT_TRUE(releases.empty()) << ::testing::PrintToString(releases);
    EXPECT_FALSE(fs::exists(root / "probe")) << "the install script ran";
  }
}

TEST(LocalService, NeverWaitsOnAServiceThatKeepsTheScriptsStreams) {
  LocalRig rig(service_packages());
  const uint16_t port = closed_local_port();
  const fs::path root = rig.root("svc");
  // The fixture's switch: the service keeps the install script's standard
  // output and standard error open, as a careless service would.
  testing::write_bytes(root / ".fixture/hold-output", "");
  // Were the command to read the script's output until end of file, it would wait for as long as
  // the service holds the streams open and run into kCommandBound.
  Reply r = rig.connect({{"cfg", LocalRig::cfg(root.string(), port)}});
  ASSERT_TRUE(r) << r.error();
  const pid_t pid = *service_pid(root);
  // Detached from the desktop: another session, and it goes on serving
  // (and logging each request into the streams it kept) after the command
  // has returned.
  EXPECT_NE(testing::session_of(pid), static_cast<long>(::getsid(0)));
  // If the service could no longer write to the streams it kept, its request logging would fail or
  // end it; several answers in a row and a live pid at the end speak against that.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(health(port));
  }
  EXPECT_TRUE(process_alive(pid));
}

// ---- The profile sync seam ----------------------------------------------------------

TEST(LocalService, SynchronisesProfilesInsideTheCommandAndReportsTheOutcome) {
  LocalRig rig(service_packages());
  const uint16_t port = closed_local_port();
  const fs::path root = rig.root("svc");
  const LocalConfig cfg{root.string(), port, std::nullopt, std::nullopt};
  const Json profiles = Json::array({{{"name", "a"}, {"kind", "ssh"}, {"config", Json::object()}}});

  // Keeps copies: the base address and token reach the callback as string views, whose storage
  // need not outlive the call.
  struct Seen {
    std::string base, token;
    Json profiles;
    bool service_up = false;
    int calls = 0;
  } seen;
  LocalProfileSync sync;
  // The callback captures this by reference, so assigning to it later changes what the next sync
  // returns without building a new LocalProfileSync.
  std::expected<LocalProfileSyncSummary, DesktopError> answer = LocalProfileSyncSummary{3, 2, 1};
  sync.push = [&](std::string_view base, std::string_view token,
                  const Json& p) -> std::expected<LocalProfileSyncSummary, DesktopError> {
    ++seen.calls;
    seen.base = base;
    seen.token = token;
    seen.profiles = p;
    // Probed inside the callback, since a probe after the command returns would succeed whichever
    // of the two came first.
    seen.service_up = health(port).has_value();
    return answer;
  };

  // Called directly and not through the rig's dispatcher, because the sync object is passed in as
  // an argument here.
  auto ok = connect_local_service(rig.host(), cfg, false, profiles, sync);
  ASSERT_TRUE(ok) << display_desktop_error(ok.error());
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.base, url_of(port));
  EXPECT_EQ(seen.token, rig.token());
  EXPECT_EQ(seen.profiles, profiles);
  EXPECT_TRUE(seen.service_up) << "the sync runs once the service is up";
  // The three numbers of the summary {3, 2, 1} appear in this order: synchronised, reachable,
  // failed.
  const std::string synced = "已同步 3 个 SSH 机器到 Orvane，检测成功 2 个，失败 1 个";
  EXPECT_TRUE(in_order(rig.lines(), {"本机服务安装完成", synced, "本机服务已连接：" + url_of(port)}));
  // The connected line is emitted after this one but does not go to the log, so the sync result
  // remains its last entry.
  EXPECT_EQ(rig.log().back(), synced);

  // Nothing synced: no line. A failure: a line, and the command succeeds;
  // the desktop token the failure may quote stays out of it.
  answer = LocalProfileSyncSummary{0, 0, 0};
  size_t mark = rig.mark();
  ASSERT_TRUE(connect_local_service(rig.host(), cfg, false, profiles, sync));
  EXPECT_FALSE(has_line(rig.lines_since(mark), "已同步"));
  answer = std::unexpected(DesktopError::message("读取 Orvane SSH 机器失败: http://127.0.0.1/x?desktop_token=" +
                                                 rig.token()));
  mark = rig.mark();
  ASSERT_TRUE(connect_local_service(rig.host(), cfg, false, profiles, sync));
  // The message keeps the address and loses just the token's value, in the emitted line and in the
  // log alike.
  const std::string failed = "同步 SSH 机器失败：读取 Orvane SSH 机器失败: http://127.0.0.1/x?desktop_token=<redacted>";
  EXPECT_TRUE(in_order(rig.lines_since(mark), {failed, "本机服务已连接：" + url_of(port)}));
  EXPECT_EQ(rig.log().back(), failed);

  // No profiles: the sync is not called at all.
  const int calls = seen.calls;
  ASSERT_TRUE(connect_local_service(rig.host(), cfg, false, std::nullopt, sync));
  EXPECT_EQ(seen.calls, calls);
}

TEST(LocalService, ProfilesRefusedByTheSyncsCheckRejectTheCall) {
  // Even without a rig the test needs a HOME of its own, both to keep desktop.log out of the real
  // one and to make its absence at the end meaningful.
  TempHome home;
  HeadlessHost host;
  CommandTable table;
  LocalProfileSync sync;
  // Accepts a list of exactly one profile. The call below sends two numbers, so the refusal can
  // come only from this check and not from the test for a sequence.
  sync.check = [](const Json& profiles) -> std::expected<void, std::string> {
    if (profiles.size() == 1) return {};
    return std::unexpected(std::string("invalid length 2, expected one profile"));
  };
  // The command table is put together by hand so that this sync can be registered with the
  // command; the check then runs while the arguments are read.
  register_local_service_commands(table, sync);
  DesktopState state;
  Dispatcher dispatcher(table, host, state);
  std::promise<Reply> answer;
  Call c;
  c.name = "connect_local_service";
  c.payload = Json{{"cfg", LocalRig::cfg("~/x", 1)}, {"profiles", Json::array({1, 2})}};
  // Capturing the local promise by reference works because the test waits for the reply before it
  // goes on.
  c.respond = [&answer](Reply r) { answer.set_value(std::move(r)); };
  ASSERT_TRUE(dispatcher.dispatch_command(std::move(c)));
  Reply r = answer.get_future().get();
  // Ends the workers while the table, the host and the promise they may still touch are alive.
  EXPECT_TRUE(state.workers.shutdown(5s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `profiles` for command `connect_local_service`: invalid length 2, expected one profile");
  // The log file would have been created by the command's first entry, so its absence shows that
  // the body was not reached.
  EXPECT_FALSE(fs::exists(home.app_data() / "desktop.log"));
}

}  // namespace
}  // namespace orvane::launch
