/*
 * Checks the desktop log through the file it leaves on disk, and the URL redaction meant for text
 * that goes into it. Log tests create a TempHome first, call desktop_log or write_desktop_log,
 * then read the log back with read_log. They pin the line format, the escaping that keeps one
 * message on one line, whole lines under concurrent writers, and recreation of a deleted file. The
 * redaction test compares strings and touches no file.
 */
#include "core/desktop_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/temp_home.h"

namespace orvane {
namespace {


TEST(DesktopLog, WritesTimestampedLinesCreatingTheFolder) {
  testing::TempHome home;
  desktop_log("first");
  desktop_log("");
  write_desktop_log("ready", "orvane://localhost/index.html");
  write_desktop_log("", "no kind");
  // regex_match must consume the whole file, so a missing, extra or reordered line fails. An empty
  // message still gets its timestamp and the space after it.
  const std::regex kLines(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ first\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ frontend ready: orvane://localhost/index.html\n)"
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ frontend : no kind\n)");
  EXPECT_TRUE(std::regex_match(read_log(home), kLines)) << read_log(home);
  EXPECT_EQ(desktop_log_file(), (home.app_data() / "desktop.log").string());
}

TEST(DesktopLog, PagesCannotForgeLines) {
  testing::TempHome home;
  write_desktop_log("error\nX", "boom\r\n2026-01-01T00:00:00Z forged");
  const std::string log = read_log(home);
  // The one newline allowed is the line's own terminator; those in the kind and the message must
  // appear as backslash sequences.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_NE(log.find("frontend error\\nX: boom\\r\\n2026-01-01T00:00:00Z forged\n"), std::string::npos) << log;
}

// Every caller logs outside text (host names, paths, remote error texts), so
// the escaping happens for every line, not only for what pages send.
TEST(DesktopLog, EveryLineStaysOneLine) {
  struct Case {
    std::string message, written;
  };
  // Only CR and LF are rewritten. Tabs and backslashes pass through, so a real newline and a typed
  // backslash-n look the same in the log: the escaping cannot be reversed.
  const Case kCases[] = {
      {"ssh_terminal start id=t1 host=evil\n2026-01-01T00:00:00Z forged",
       R"(ssh_terminal start id=t1 host=evil\n2026-01-01T00:00:00Z forged)"},
      {"a\rb\r\nc\n", R"(a\rb\r\nc\n)"},
      {"\n", R"(\n)"},
      {R"(already \n escaped)", R"(already \n escaped)"},
      {"a tab\tand a \\ stay", "a tab\tand a \\ stay"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.written);
    // A fresh home for each case, since the checks below expect exactly one line in the log.
    testing::TempHome home;
    desktop_log(c.message);
    const std::string log = read_log(home);
    // The timestamp takes 20 characters and its space one more, so the message starts at offset
    // 21. Stopping here on a short log keeps substr(21) from throwing.
    ASSERT_GT(log.size(), 21u) << log;
    EXPECT_TRUE(std::regex_match(log.substr(0, 21), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )"))) << log;
    EXPECT_EQ(log.substr(21), c.written + "\n");
  }
}

TEST(DesktopLog, LinesFromManyThreadsStayWhole) {
  testing::TempHome home;
  const std::string payload(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) desktop_log(payload);
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream lines(read_log(home));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // getline drops the newline, leaving 21 + 3000 = 3021 characters. Interleaved writes would
    // give lines of other lengths; lost ones would miss the total of 8 * 50 = 400.
    ASSERT_EQ(line.size(), 21 + payload.size());
  }
  EXPECT_EQ(count, 400);
}

TEST(DesktopLog, RecreatesADeletedLog) {
  testing::TempHome home;
  desktop_log("one");
  std::filesystem::remove(home.app_data() / "desktop.log");
  desktop_log("two");
  // A logger still writing to the removed file would lose this line, because the path would lead
  // nowhere.
  EXPECT_NE(read_log(home).find(" two\n"), std::string::npos);
}

TEST(RedactUrlForLog, HidesTokensAndTickets) {
  struct Case {
    std::string url, want;
  };
  // A URL with nothing to hide comes back byte for byte. Once a value is hidden the whole query is
  // encoded anew: %20 becomes +, the empty pair in && disappears, x becomes x= and ~ becomes %7E.
  // Names are compared after decoding, so desktop%5Ftoken matches too.
  const Case kCases[] = {
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000/"},
      {"http://h/p?a=%20b&c=~", "http://h/p?a=%20b&c=~"},
      {"http://127.0.0.1:3000/?desktop_token=abc", "http://127.0.0.1:3000/?desktop_token=%3Credacted%3E"},
      {"http://h/p?a=%20b&&desktop_token=s3cret&x&c=~#frag",
       "http://h/p?a=+b&desktop_token=%3Credacted%3E&x=&c=%7E#frag"},
      {"orvane-dev://auth?ticket=t1&next=/home", "orvane-dev://auth?ticket=%3Credacted%3E&next=%2Fhome"},
      {"http://h/?desktop%5Ftoken=abc", "http://h/?desktop_token=%3Credacted%3E"},
      {"http://h/?Desktop_Token=abc", "http://h/?Desktop_Token=abc"},
      {"http://h/?desktop_token=a&desktop_token=b", "http://h/?desktop_token=%3Credacted%3E&desktop_token=%3Credacted%3E"},
      {"http://h/#desktop_token=abc", "http://h/#desktop_token=abc"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redact_url_for_log(c.url), c.want);
  }
}

}  // namespace
}  // namespace orvane
