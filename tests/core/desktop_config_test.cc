/*
 * Checks how the connection in config.json is saved, loaded and kept from being lost. The tests
 * run under a TempHome, put files into its app data folder and call load_desktop_config() or
 * save_desktop_config(). A load has three outcomes that they keep apart: an error, success without
 * a connection, and success with one. Several tests also read desktop.log in the same folder, for
 * the reason a file was refused or to see that no password was written there.
 */
#include "core/desktop_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/temp_home.h"
#include "support/file_text.h"

namespace orvane {
namespace {
namespace fs = std::filesystem;
using testing::read_file;

// Gives a value to each of the ten fields in the saved text, so one that gets lost or swapped on
// the way shows up in the comparison.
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
  // The outer value says that the load worked, the inner one whether there was a connection. A
  // missing file is success with nothing inside.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(save_desktop_config(sample()));
  const std::string text = read_file(home.app_data() / "config.json");
  // Compares the whole text, so key order, indentation and the final line break are fixed as well.
  // Passwords are written as null, not left out.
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
  // The passwords do not survive the round trip, so they are taken out of the expected record
  // first.
  RemoteConfig want = sample();
  want.password.reset();
  want.auth_password.reset();
  EXPECT_EQ(**loaded, want);
}

TEST(DesktopConfig, UnreadableContentLoadsAsNone) {
  // Leaves out the password, the key and both auth fields. The last row has the same fields in
  // another order plus an unknown one and still reads, so the rows built on this text fail for
  // what is added to them.
  const std::string valid = R"({"host":"h","port":22,"username":"u","installRoot":"r","remotePort":1,"localPort":2})";
  struct Case {
    std::string content;
    bool reads;
  };
  // The array row is read by position, in the order of the saved fields: "pw" is the password, and
  // the null after it the private key.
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
    // Malformed text still counts as a successful load, so a failure here is a different fault
    // from a wrong has_value() below.
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->has_value(), c.reads);
    EXPECT_EQ(read_file(home.app_data() / "config.json"), c.content) << "loading never rewrites the file";
  }
}

// The files in the app data folder whose names start with `prefix`.
std::vector<fs::path> files_starting(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  }
  // directory_iterator promises no order; sorting gives the same list on each run.
  std::sort(out.begin(), out.end());
  return out;
}

// A file the front end's first save would replace (it saves about 2 s after
// the start, whatever the load found) is kept under a dated name, and
// desktop.log says why and where; a file that loads is simply replaced.
TEST(DesktopConfig, ASaveKeepsAFileThatDoesNotReadAsAConnection) {
  // Made by the program's own writer, so its first half is a realistic cut-off file, and the whole
  // of it is the one row that must leave no copy.
  const std::string valid = desktop_config_text(sample());
  struct Case {
    const char* name;
    std::string content;
    bool kept;
  };
  const Case kCases[] = {
      {"a port written as a string",
       R"({"host":"h","port":"2222","username":"u","installRoot":"r","remotePort":1,"localPort":2})", true},
      {"a field missing", R"({"host":"h","port":22,"username":"u","installRoot":"r","remotePort":1})", true},
      {"a file cut off", valid.substr(0, valid.size() / 2), true},
      {"an empty file", "", true},
      {"not UTF-8", "{\"host\":\"\xff\"}", true},
      {"a saved connection", valid, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::TempHome home;
    const fs::path file = home.app_data() / "config.json";
    fs::create_directories(home.app_data());
    std::ofstream(file, std::ios::binary) << c.content;
    (void)load_desktop_config();

    // The new host is in none of the rows, so the comparison after the save proves that the old
    // text was replaced.
    RemoteConfig edited = sample();
    edited.host = "after.example";
    ASSERT_TRUE(save_desktop_config(edited));
    EXPECT_EQ(read_file(file), desktop_config_text(edited));

    const auto kept = files_starting(home.app_data(), "config.json.unreadable-");
    const std::string log = read_file(home.app_data() / "desktop.log");
    // A file that loads leaves neither a copy nor a line in the log, and the checks below need
    // both.
    if (!c.kept) {
      EXPECT_TRUE(kept.empty());
      EXPECT_EQ(log.find("does not read"), std::string::npos) << log;
      continue;
    }
    // ASSERT, not EXPECT, because kept[0] is used below and must exist.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(read_file(kept[0]), c.content);
    EXPECT_NE(log.find("config.json does not read as a saved connection ("), std::string::npos) << log;
    // The line break right after the path shows that the log names the copy in full and says
    // nothing after it.
    EXPECT_NE(log.find("): kept as " + kept[0].string() + "\n"), std::string::npos) << log;
    // The name carries the time of the save: digits, Unix seconds of now.
    const std::string when = kept[0].filename().string().substr(std::string("config.json.unreadable-").size());
    ASSERT_FALSE(when.empty());
    EXPECT_EQ(when.find_first_not_of("0123456789"), std::string::npos) << when;
    // The 60 seconds allow for the time that passes between the save and this check.
    EXPECT_NEAR(static_cast<double>(std::stoll(when)), static_cast<double>(::time(nullptr)), 60.0);

    // The next save finds a saved connection there and keeps nothing more.
    ASSERT_TRUE(save_desktop_config(sample()));
    EXPECT_EQ(files_starting(home.app_data(), "config.json.unreadable-").size(), 1u);
  }
}

// A load says in desktop.log why the file gives no connection, and leaves
// it as it is.
TEST(DesktopConfig, ALoadNamesWhatItCouldNotRead) {
  testing::TempHome home;
  fs::create_directories(home.app_data());
  // The port has the wrong type and further fields are missing; the log is expected to name the
  // port's value.
  const std::string text = R"({"host":"h","port":"2222"})";
  std::ofstream(home.app_data() / "config.json") << text;
  auto loaded = load_desktop_config();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
  const std::string log = read_file(home.app_data() / "desktop.log");
  EXPECT_NE(log.find("config.json does not read as a saved connection ("), std::string::npos) << log;
  EXPECT_NE(log.find("invalid type: string \"2222\""), std::string::npos) << "the parser's reason: " << log;
  EXPECT_EQ(read_file(home.app_data() / "config.json"), text);
  EXPECT_TRUE(files_starting(home.app_data(), "config.json.unreadable-").empty());
}

// Bytes that are not UTF-8 make the load itself fail, unlike the malformed JSON in
// UnreadableContentLoadsAsNone. The byte 0xff cannot occur in UTF-8.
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
  // Both passwords in sample() contain this word, so one search covers the two, here in the log
  // and below in the file.
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(read_file(home.app_data() / "config.json").find("secret"), std::string::npos);
}

TEST(DesktopConfig, SaveTightensAWideFileAndFolder) {
  testing::TempHome home;
  const fs::path file = home.app_data() / "config.json";
  fs::create_directories(home.app_data());
  std::ofstream(file) << desktop_config_text(sample());
  // The wide modes are set with chmod after creation, since the umask has a say in the mode of a
  // new file or folder.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(home.app_data().c_str(), 0755), 0);
  ASSERT_TRUE(save_desktop_config(sample()));
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask 07777 keeps the set-ID and sticky bits in the comparison, so these must be clear too.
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
  // Matches the text up to the number, so the test does not fix which system error is reported.
  EXPECT_NE(saved.error().text().find("(os error "), std::string::npos) << saved.error().text();
}

}  // namespace
}  // namespace orvane
