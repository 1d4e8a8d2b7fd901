#include "core/desktop_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/temp_home.h"
#include "support/file_text.h"

namespace orvane {
namespace {
namespace fs = std::filesystem;
using testing::read_file;

RemoteConfig sample() {
  RemoteConfig c;
  c.host = "10.0.0.5";
  c.port = 22;
  c.username = "dev";
  c.password = "ssh-secret";
  c.private_key = "~/.ssh/id_ed25519";
  c.install_root = "~/orvane";
  c.remote_port = 3000;
  c.local_port = 33001;
  c.auth_username = "admin";
  c.auth_password = "web-secret";
  return c;
}

TEST(DesktopConfig, SavesWithoutPasswordsAndLoadsBack) {
  testing::TempHome home;
  auto none = load_desktop_config();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(save_desktop_config(sample()));
  const std::string text = read_file(home.app_data() / "config.json");
  EXPECT_EQ(text,
            "{\n"
            "  \"host\": \"10.0.0.5\",\n"
            "  \"port\": 22,\n"
            "  \"username\": \"dev\",\n"
            "  \"password\": null,\n"
            "  \"privateKey\": \"~/.ssh/id_ed25519\",\n"
            "  \"installRoot\": \"~/orvane\",\n"
            "  \"remotePort\": 3000,\n"
            "  \"localPort\": 33001,\n"
            "  \"authUsername\": \"admin\",\n"
            "  \"authPassword\": null\n"
            "}\n");
  auto loaded = load_desktop_config();
  ASSERT_TRUE(loaded && *loaded);
  RemoteConfig want = sample();
  want.password.reset();
  want.auth_password.reset();
  EXPECT_EQ(**loaded, want);
}

TEST(DesktopConfig, UnreadableContentLoadsAsNone) {
  const std::string valid = R"({"host":"h","port":22,"username":"u","installRoot":"r","remotePort":1,"localPort":2})";
  struct Case {
    std::string content;
    bool reads;
  };
  const Case kCases[] = {
      {"", false},
      {" \n\t", false},
      {"\xEF\xBB\xBF" + valid, false},
      {valid + " {}", false},
      {valid + " trailing", false},
      {R"({"host":"h"})", false},
      {R"(["h",22,"u","pw",null,"r",1,2,null,null])", true},
      {R"({"localPort":2,"extra":true,"remotePort":1,"installRoot":"r","username":"u","port":22,"host":"h"})", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.content);
    testing::TempHome home;
    fs::create_directories(home.app_data());
    std::ofstream(home.app_data() / "config.json", std::ios::binary) << c.content;
    auto loaded = load_desktop_config();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->has_value(), c.reads);
    EXPECT_EQ(read_file(home.app_data() / "config.json"), c.content) << "loading never rewrites the file";
  }
}

TEST(DesktopConfig, InvalidUtf8IsAnIoError) {
  testing::TempHome home;
  fs::create_directories(home.app_data());
  std::ofstream(home.app_data() / "config.json", std::ios::binary) << "{\"host\":\"\xff\"}";
  auto loaded = load_desktop_config();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text(), "stream did not contain valid UTF-8");
}

TEST(DesktopConfig, SaveCreatesTheFolderAndLogsOnlyThePath) {
  testing::TempHome home;
  ASSERT_TRUE(save_desktop_config(sample()));
  const std::string log = read_file(home.app_data() / "desktop.log");
  EXPECT_NE(log.find("command save_desktop_config " + (home.app_data() / "config.json").string()), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(read_file(home.app_data() / "config.json").find("secret"), std::string::npos);
}

TEST(DesktopConfig, SaveTightensAWideFileAndFolder) {
  testing::TempHome home;
  const fs::path file = home.app_data() / "config.json";
  fs::create_directories(home.app_data());
  std::ofstream(file) << "{}";
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(home.app_data().c_str(), 0755), 0);
  ASSERT_TRUE(save_desktop_config(sample()));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(home.app_data().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(DesktopConfig, SaveFailureIsAnIoError) {
  testing::TempHome home;
  fs::create_directories(home.app_data() / "config.json");  // a folder in the way
  auto saved = save_desktop_config(sample());
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), DesktopErrorKind::Io);
  EXPECT_NE(saved.error().text().find("(os error "), std::string::npos) << saved.error().text();
}

}  // namespace
}  // namespace orvane
