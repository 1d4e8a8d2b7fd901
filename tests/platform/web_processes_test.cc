// WebKit's processes are found by the name of their executable and ended at
// the program's end, also those whose file an upgrade of WebKit replaced
// while they ran (the kernel then names it "<path> (deleted)"); the
// program's other children are left alone. Stand-ins: copies of sleep(1)
// under WebKit's names, children of the test.
#include "platform/web_processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/wait_until.h"
#include "util/process_executable.h"

extern char** environ;

namespace orvane::platform {
namespace {

namespace fs = std::filesystem;

class WebProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-web-processes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Starts a copy of sleep named `name`; once it runs, a new copy replaces
  // its file when `replaced`.
  pid_t start(const std::string& name, bool replaced) {
    const fs::path path = dir_ / name;
    fs::copy_file(sleep_path(), path);
    std::vector<std::string> args = {name, "600"};
    char* argv[] = {args[0].data(), args[1].data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
    started_.push_back(pid);
    EXPECT_TRUE(testing::wait_until([&] { return process_executable(pid) == path.string(); })) << name;
    if (replaced) {
      const fs::path next = dir_ / (name + ".new");
      fs::copy_file(sleep_path(), next);
      fs::rename(next, path);
      char link[4096] = {};
      EXPECT_GT(::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1), 0);
      EXPECT_EQ(std::string(link), path.string() + " (deleted)");
    }
    return pid;
  }

  // Whether `pid` was ended by SIGKILL (reaped here), or still runs.
  bool killed(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    std::erase(started_, pid);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  static fs::path sleep_path() { return fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep"; }

  fs::path dir_;
  std::vector<pid_t> started_;
};

TEST_F(WebProcesses, EndsWebKitsProcessesAlsoWhenTheirFileWasReplaced) {
  struct Case {
    const char* name;
    bool replaced;
    bool ended;
  };
  const Case kCases[] = {
      {"WebKitWebProcess", false, true},
      {"WebKitWebProcess", true, true},
      {"WebKitNetworkProcess", true, true},
      {"WebKitGPUProcess", true, true},
      {"helper", true, false},
      {"WebKitWebDriver", false, false},
  };
  std::vector<pid_t> pids;
  int n = 0;
  for (const Case& c : kCases) {
    // Each in a folder of its own: two may share a name.
    const std::string sub = std::to_string(n++);
    fs::create_directory(dir_ / sub);
    pids.push_back(start(sub + "/" + c.name, c.replaced));
  }
  end_web_processes();
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(std::string(kCases[i].name) + (kCases[i].replaced ? " (replaced)" : ""));
    EXPECT_EQ(killed(pids[i]), kCases[i].ended);
  }
}

}  // namespace
}  // namespace orvane::platform
