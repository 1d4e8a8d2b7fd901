// Integration tests through the real orvane-dev-invoke binary, each with a
// throw-away HOME, as a user of the tool would drive it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/temp_home.h"

namespace {

struct InvokeRun {
  int status;
  std::string out;
};

// Runs the tool with `args` (already shell-quoted) and optional stdin text.
InvokeRun invoke(const std::string& args, const std::string& input = "") {
  std::string cmd = std::string(ORVANE_DEV_INVOKE) + " " + args + " 2>/dev/null";
  std::string in_file;
  if (!input.empty()) {
    in_file = std::string(std::getenv("HOME")) + "/stdin.txt";
    std::ofstream(in_file) << input;
    cmd += " < " + in_file;
  }
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DevInvoke, SavesAndLoadsTheConfigWithoutPasswords) {
  orvane::testing::TempHome home;
  const InvokeRun saved = invoke(
      R"(save_desktop_config '{"cfg":{"host":"h","port":22,"username":"u","password":"pw","installRoot":"~/o",)"
      R"("remotePort":3000,"localPort":3001,"authUsername":"a","authPassword":"web"}}')");
  EXPECT_EQ(saved.status, 0);
  EXPECT_EQ(saved.out, "null\n");
  const InvokeRun loaded = invoke("load_desktop_config");
  EXPECT_EQ(loaded.status, 0);
  EXPECT_EQ(loaded.out,
            R"({"host":"h","port":22,"username":"u","password":null,"privateKey":null,"installRoot":"~/o",)"
            R"("remotePort":3000,"localPort":3001,"authUsername":"a","authPassword":null})"
            "\n");
}

TEST(DevInvoke, ReportsErrorsWithExitStatusOne) {
  orvane::testing::TempHome home;
  const InvokeRun missing = invoke("save_desktop_config '{}'");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out,
            "invalid args `cfg` for command `save_desktop_config`: command save_desktop_config missing required key "
            "cfg\n");
  const InvokeRun unknown = invoke("no_such_command");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "Command no_such_command not found\n");
}

TEST(DevInvoke, StdinModeAnswersEachLineInOrderAndLogs) {
  orvane::testing::TempHome home;
  const InvokeRun r = invoke("--stdin",
                       "{\"cmd\":\"write_desktop_log\",\"args\":{\"kind\":\"ready\",\"message\":\"hello\"}}\n"
                       "{\"cmd\":\"desktop_log_file\"}\n"
                       "not json\n"
                       "{\"cmd\":\"secret_get\",\"args\":{}}\n");
  EXPECT_EQ(r.status, 0);
  const std::string log_path = (home.app_data() / "desktop.log").string();
  EXPECT_EQ(r.out, "{\"ok\":null}\n{\"ok\":\"" + log_path +
                       "\"}\n"
                       "{\"error\":\"request must be a JSON object with a text \\\"cmd\\\"\"}\n"
                       "{\"error\":\"invalid args `key` for command `secret_get`: command secret_get missing "
                       "required key key\"}\n");
  EXPECT_TRUE(std::regex_match(read_file(log_path),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ frontend ready: hello\n)")))
      << read_file(log_path);
}

}  // namespace
