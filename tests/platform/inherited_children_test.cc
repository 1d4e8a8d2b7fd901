// The children a program is born with are reaped as they end, and the
// children it starts itself keep their exit statuses for whoever waits for
// them. Needs a GLib main loop, no display.
#include "platform/inherited_children.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/wait_until.h"
#include "util/child_processes.h"
#include "util/file_read.h"

namespace orvane::platform {
namespace {

bool is_child(pid_t pid) {
  const auto children = child_processes(::getpid());
  return std::find(children.begin(), children.end(), pid) != children.end();
}

bool is_zombie(pid_t pid) {
  auto stat = read_whole_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// A child that ends with `status` once the write end of `hold` (a pipe) is
// closed, or at once without one.
pid_t start_child(int status, const int* hold = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (hold != nullptr) {
      char c;
      ::close(hold[1]);
      (void)!::read(hold[0], &c, 1);
    }
    ::_exit(status);
  }
  return pid;
}

// Runs the default main context until `done` holds (or the state bound).
bool run_loop_until(const std::function<bool()>& done) {
  return orvane::testing::wait_until([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  });
}

TEST(InheritedChildren, EndedAndRunningOnesAreReapedLaterOnesKeepTheirStatus) {
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  // Before the call, as a restart leaves them: one already ended, one that
  // ends later (as WebKit's processes do once the old program is gone).
  const pid_t ended = start_child(3);
  const pid_t running = start_child(4, hold);
  ASSERT_GT(ended, 0);
  ASSERT_GT(running, 0);
  ASSERT_TRUE(orvane::testing::wait_until([&] { return is_zombie(ended); }));

  reap_inherited_children();

  // After the call, the program's own: one that its runner waits for by
  // its id, one under a GLib child watch of its own.
  const pid_t own = start_child(7);
  const pid_t watched = start_child(9);
  ASSERT_GT(own, 0);
  ASSERT_GT(watched, 0);
  int watched_status = -1;
  g_child_watch_add(
      watched, [](GPid, gint status, gpointer out) { *static_cast<int*>(out) = status; }, &watched_status);
  ASSERT_TRUE(orvane::testing::wait_until([&] { return is_zombie(own); }));

  ::close(hold[1]);
  EXPECT_TRUE(run_loop_until([&] { return !is_child(ended) && !is_child(running); }))
      << "inherited children left unreaped";
  EXPECT_TRUE(run_loop_until([&] { return watched_status != -1; })) << "the child watch of a later child never ran";
  EXPECT_TRUE(WIFEXITED(watched_status) && WEXITSTATUS(watched_status) == 9) << watched_status;
  // The loop ran while the program's own child had ended: its status is
  // still there for the one who waits for it.
  int status = 0;
  ASSERT_EQ(::waitpid(own, &status, 0), own);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  ::close(hold[0]);
}

}  // namespace
}  // namespace orvane::platform
