#include "platform/desktop_entry.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/temp_home.h"

namespace orvane::platform {
namespace {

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
  const Case kCases[] = {
      {"/opt/orvane/orvane-dev", "/opt/orvane/orvane-dev"},
      {"/home/a b/orvane-dev", R"("/home/a b/orvane-dev")"},
      {R"(/x/$HOME"q`\z)", R"("/x/\\$HOME\\"q\\`\\\\z")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktop_exec_argument(c.path), c.exec);
  }
}

TEST(DesktopEntry, ClaimsTheSchemeForTheProgram) {
  const std::string text = desktop_entry_text("/opt/orvane/orvane-dev");
  EXPECT_NE(text.find("\nExec=/opt/orvane/orvane-dev %u\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nMimeType=x-scheme-handler/orvane-dev;\n"), std::string::npos) << text;
}

TEST(DesktopEntry, IsWrittenOnlyWhenItChanges) {
  testing::TempHome home;
  const auto entry = home.path() / ".local/share/applications" / kDesktopEntryName;
  EXPECT_TRUE(write_desktop_entry("/opt/orvane/orvane-dev"));
  EXPECT_EQ(read(entry), desktop_entry_text("/opt/orvane/orvane-dev"));
  EXPECT_FALSE(write_desktop_entry("/opt/orvane/orvane-dev")) << "an unchanged entry is not rewritten";
  EXPECT_TRUE(write_desktop_entry("/usr/bin/orvane-dev")) << "a moved program updates it";
  EXPECT_EQ(read(entry), desktop_entry_text("/usr/bin/orvane-dev"));
}

TEST(DesktopEntry, KnowsWhenTheSchemeHasItsHandler) {
  testing::TempHome home;
  EXPECT_TRUE(scheme_handler_unset());
  std::filesystem::create_directories(home.path() / ".config");
  std::ofstream(home.path() / ".config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/orvane-dev=" << kDesktopEntryName << "\n";
  EXPECT_FALSE(scheme_handler_unset());
}

}  // namespace
}  // namespace orvane::platform
