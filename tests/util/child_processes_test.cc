// The children of a process as /proc lists them: running and ended ones,
// whatever their names, and never a grandchild.
#include "util/child_processes.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/wait_until.h"
#include "util/file_read.h"

namespace orvane {
namespace {

// The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0.
char process_state(pid_t pid) {
  auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() ? (*stat)[close + 2] : 0;
}

bool listed(const std::vector<pid_t>& pids, pid_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

TEST(ChildProcesses, RunningAndEndedChildrenWhateverTheirNamesButNoGrandchild) {
  // The name is the second field of the stat line, in parentheses, and may
  // hold both parentheses and spaces itself.
  const char* const kNames[] = {"plain", "a) S 1 (b", "))", "with space", "x) Z 1"};
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  int grand[2];
  ASSERT_EQ(::pipe(grand), 0);
  std::vector<pid_t> running;
  for (const char* name : kNames) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Each waits until the test closes its end of `hold`.
      ::close(hold[1]);
      ::prctl(PR_SET_NAME, name);
      char c;
      if (name == kNames[0] && ::fork() == 0) {
        // A grandchild, with its parent's name.
        const pid_t self = ::getpid();
        (void)!::write(grand[1], &self, sizeof self);
        (void)!::read(hold[0], &c, 1);
        ::_exit(0);
      }
      (void)!::write(ready[1], "c", 1);
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    running.push_back(pid);
  }
  const pid_t ended = ::fork();
  ASSERT_GE(ended, 0);
  if (ended == 0) ::_exit(3);
  // Every name set, the grandchild started and the ended child a zombie.
  for (size_t i = 0; i < std::size(kNames); ++i) {
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
  }
  pid_t grandchild = 0;
  ASSERT_EQ(::read(grand[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
  EXPECT_TRUE(testing::wait_until([&] { return process_state(ended) == 'Z'; }));

  const std::vector<pid_t> children = child_processes(::getpid());
  for (const pid_t pid : running) EXPECT_TRUE(listed(children, pid)) << pid;
  EXPECT_TRUE(listed(children, ended));
  EXPECT_FALSE(listed(children, grandchild));

  ::close(hold[1]);
  for (const pid_t pid : running) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(ended, &status, 0), ended);
  EXPECT_EQ(WEXITSTATUS(status), 3);
  ::close(hold[0]);
  for (int fd : {ready[0], ready[1], grand[0], grand[1]}) ::close(fd);
}

}  // namespace
}  // namespace orvane
