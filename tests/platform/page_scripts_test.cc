// Which page a script asked for in a window runs in, as the webview's load
// events come: the window below stands in for WebKit, counting the pages
// that commit and recording where each script ran.
#include "platform/page_scripts.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace orvane::platform {
namespace {

// A window whose first page (page 1) is on its way, as a new window is.
class FakeWindow {
 public:
  // Steps: "run:<script>" asks for a script; "start", "commit" and "fail"
  // are the webview's load events.
  void step(const std::string& s) {
    if (s.starts_with("run:")) {
      if (auto now = queue_.submit(s.substr(4))) ran_.emplace_back(*now, page_);
    } else if (s == "start") {
      queue_.navigation_started();
    } else if (s == "commit") {
      ++page_;
      for (auto& script : queue_.navigation_committed()) ran_.emplace_back(std::move(script), page_);
    } else if (s == "fail") {
      queue_.navigation_failed();
    } else {
      ADD_FAILURE() << "unknown step " << s;
    }
  }
  // (script, page it ran in); page 0 is the empty view before any commit.
  const std::vector<std::pair<std::string, int>>& ran() const { return ran_; }
  size_t held() const { return queue_.held(); }

 private:
  PageScriptQueue queue_;
  int page_ = 0;
  std::vector<std::pair<std::string, int>> ran_;
};

TEST(PageScriptQueue, ScriptsRunInThePageTheyWereMeantFor) {
  struct Case {
    const char* name;
    std::vector<std::string> steps;
    std::vector<std::pair<std::string, int>> ran;
  };
  const Case cases[] = {
      {"asked for before the first page commits: runs in it",
       {"run:a", "start", "run:b", "commit"},
       {{"a", 1}, {"b", 1}}},
      {"asked for once the page is there: runs at once",
       {"start", "commit", "run:a", "start", "run:b", "commit", "run:c"},
       {{"a", 1}, {"b", 2}, {"c", 2}}},
      // The navigation it waits for fails; the webview then shows its error
      // page (another start and commit): the script is not for that page.
      {"held, and the navigation fails: dropped",
       {"start", "commit", "start", "run:a", "fail", "start", "commit", "run:b"},
       {{"b", 2}}},
      {"held for a new window whose first load fails: dropped",
       {"run:a", "start", "fail", "start", "commit"},
       {}},
      // A newer navigation cancels the one it waited for (a failure too).
      {"held, and the navigation is cancelled by the next: dropped",
       {"start", "commit", "start", "run:a", "fail", "start", "run:b", "commit"},
       {{"b", 2}}},
      {"asked for after a failed navigation: runs in the page still shown",
       {"start", "commit", "start", "fail", "run:a"},
       {{"a", 1}}},
      // A load that fails after its page committed (a broken resource, a
      // stalled body) leaves that page in place.
      {"a failure after the commit changes nothing",
       {"start", "run:a", "commit", "fail", "run:b", "start", "run:c", "commit"},
       {{"a", 1}, {"b", 1}, {"c", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindow window;
    for (const auto& s : c.steps) window.step(s);
    EXPECT_EQ(window.ran(), c.ran);
    EXPECT_EQ(window.held(), 0u);
  }
}

}  // namespace
}  // namespace orvane::platform
