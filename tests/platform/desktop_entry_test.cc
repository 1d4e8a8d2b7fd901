/*
 * Checks how a program path becomes a desktop entry and how that entry is kept on disk. The first
 * tests stay with strings: a path turns into one Exec argument or an error, and the argument ends
 * up in the entry's text. The later ones set up a temporary home first, write the entry or
 * register the handler there, and then read the resulting files back.
 */
#include "platform/desktop_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/platform_texts.h"
#include "support/temp_home.h"

namespace orvane::platform {
namespace {

// A file that cannot be opened reads as an empty string, so a missing entry or log fails the
// caller's comparison.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DesktopEntry, QuotesTheExecutableAsOneArgument) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // Two layers of escaping meet in the third case. Inside the quotes "$", the quote, the backtick
  // and the backslash each get a backslash, then the entry's string format doubles every
  // backslash: "$" becomes "\\$", and one backslash becomes four.
  const Case kCases[] = {
      {"/opt/orvane/orvane-dev", "/opt/orvane/orvane-dev"},
      {"/home/a b/orvane-dev", R"("/home/a b/orvane-dev")"},
      {R"(/x/$HOME"q`\z)", R"("/x/\\$HOME\\"q\\`\\\\z")"},
      // A lone "%" would be read as a field code ("%u" would even take the URL).
      {"/opt/100%/orvane-dev", "/opt/100%%/orvane-dev"},
      {"/opt/%u %%/orvane-dev", R"("/opt/%%u %%%%/orvane-dev")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const auto exec = desktop_exec_argument(c.path);
    ASSERT_TRUE(exec) << exec.error();
    EXPECT_EQ(*exec, c.exec);
  }
}

TEST(DesktopEntry, RefusesAPathNoExecLineCanHold) {
  // A raw newline would end the Exec line and let the rest of the path be read as a key of its
  // own, as the third path tries.
  const char* kPaths[] = {"/opt/a\nb/orvane-dev", "/opt/a\r/orvane-dev", "/opt/x\nExec=/tmp/evil", "/opt/\t/orvane-dev",
                          "/opt/\x7f/orvane-dev"};
  for (const char* path : kPaths) {
    SCOPED_TRACE(path);
    const auto exec = desktop_exec_argument(path);
    ASSERT_FALSE(exec) << *exec;
    EXPECT_EQ(exec.error(), texts::kExecPathUnsupported);
    EXPECT_FALSE(desktop_entry_text(path));
  }
}

TEST(DesktopEntry, ClaimsTheSchemeForTheProgram) {
  const std::string text = desktop_entry_text("/opt/orvane/orvane-dev").value();
  // The newlines on both sides pin the whole line, so "%u" has to stand outside the program's
  // argument.
  EXPECT_NE(text.find("\nExec=/opt/orvane/orvane-dev %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/orvane-dev;\n"), std::string::npos) << text;
}

TEST(DesktopEntry, IsWrittenOnlyWhenItChanges) {
  testing::TempHome home;
  const auto entry = home.path() / ".local/share/applications" / kDesktopEntryName;
  EXPECT_EQ(write_desktop_entry("/opt/orvane/orvane-dev"), true);
  EXPECT_EQ(read(entry), desktop_entry_text("/opt/orvane/orvane-dev").value());
  // False still means success here: a refused path gives an error, which equals neither true nor
  // false.
  EXPECT_EQ(write_desktop_entry("/opt/orvane/orvane-dev"), false) << "an unchanged entry is not rewritten";
  EXPECT_EQ(write_desktop_entry("/usr/bin/orvane-dev"), true) << "a moved program updates it";
  EXPECT_EQ(read(entry), desktop_entry_text("/usr/bin/orvane-dev").value());

  const auto refused = write_desktop_entry("/opt/new\nline/orvane-dev");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), texts::kExecPathUnsupported);
  EXPECT_EQ(read(entry), desktop_entry_text("/usr/bin/orvane-dev").value()) << "a refused path leaves the entry alone";
}

TEST(DesktopEntry, ARefusedPathIsLoggedOnOneLineAndRegistersNothing) {
  testing::TempHome home;
  EXPECT_FALSE(register_deep_link_handler("/opt/evil\n2026-01-01T00:00:00Z forged/orvane-dev"));
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/applications" / kDesktopEntryName));
  const std::string log = read(home.app_data() / "desktop.log");
  // The path's newline must be logged as a backslash and an "n", so that it cannot begin a second
  // log line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find(std::string(texts::kLogDeepLinkEntryFailed) + texts::kExecPathUnsupported +
                     ": /opt/evil\\n2026-01-01T00:00:00Z forged/orvane-dev\n"),
            std::string::npos)
      << log;
}

TEST(DesktopEntry, KnowsWhenTheSchemeHasItsHandler) {
  testing::TempHome home;
  EXPECT_TRUE(scheme_handler_unset());
  std::filesystem::create_directories(home.path() / ".config");
  // The unnamed stream closes at the end of this statement, so the list is on disk before the next
  // check.
  std::ofstream(home.path() / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/orvane-dev=" << kDesktopEntryName << "\n";
  EXPECT_FALSE(scheme_handler_unset());
}

}  // namespace
}  // namespace orvane::platform
