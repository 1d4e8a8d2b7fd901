// The bookmark store and the three bookmark commands, through the real command
// table, each test with its own HOME (so its own app data directory).
#include "remote_fs/bookmarks.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "remote_fs/bookmarks_texts.h"
#include "remote_fs/command_caller.h"
#include "support/fifo.h"
#include "support/temp_home.h"

namespace orvane::remote_fs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Exercises the bookmark store at three levels: the text functions on literals, direct add, remove
// and load calls where the test picks the time, and the JSON commands sent through a
// CommandCaller. All but the first meet in one store file under the fixture's home, so bytes a
// test writes by hand are what the next command reads, and what a command writes can be compared
// byte for byte. Choosing the time makes the expected JSON and the name of a kept-aside copy
// exact. The last two tests add concurrent writers, which the lock file has to keep in turn.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The parent is created first because ofstream makes no folders, and the app data folder may not
// exist yet. The stream is a temporary, so the text is flushed and the file closed before the
// caller's next statement; an existing file is truncated, not appended to.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Everything in a folder but the given names.
std::vector<std::string> other_files(const fs::path& dir, std::initializer_list<std::string> known) {
  // Directory order is unspecified, so a caller can only rely on comparing the result with an
  // empty list. A folder that does not exist makes the iterator throw.
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
  }
  return out;
}

// The helpers return text for success and failure alike (an error starts with "error: "), so one
// string comparison covers both.
class BookmarksTest : public ::testing::Test {
 protected:
  fs::path store() const { return home_.app_data() / bookmark_texts::kStoreFileName; }
  std::string list(const std::string& host) { return caller_.text("remote_fs_bookmarks_list", {{"hostKey", host}}); }
  // Leaving `name` out here still sends an explicit null. A request without the key at all has to
  // go through caller_ directly.
  std::string add(const std::string& host, const std::string& path, Json name = nullptr) {
    return caller_.text("remote_fs_bookmarks_add", {{"hostKey", host}, {"path", path}, {"name", name}});
  }
  std::string remove(const std::string& host, const std::string& path) {
    return caller_.text("remote_fs_bookmarks_remove", {{"hostKey", host}, {"path", path}});
  }

  // The order matters: the home is set up before the caller's Program is built, and the caller,
  // destroyed first, joins its threads while the home still exists.
  testing::TempHome home_;
  testing::CommandCaller caller_;
};

// Parsing is all or nothing: one bad record makes the whole text unreadable instead of being
// skipped, which keeps a later write from silently dropping it. An unreadable text gives no value,
// whereas "[]" gives an empty list.
TEST(BookmarkStoreText, ParsesOnlyWholeArraysOfWellFormedRecords) {
  struct Case {
    std::string text;
    bool readable;
    size_t count = 0;
  };
  const std::string one = R"({"host_key":"u@h:22","path":"/srv","name":null,"added_at":5})";
  // added_at must be an integer that fits 64 signed bits: -9223372036854775808 is the lowest and
  // passes, 9223372036854775808 is one above the highest and fails. A repeated key is refused in
  // the record itself, but tolerated inside the value of an ignored key.
  const Case kCases[] = {
      {"[]", true, 0},
      {"  [ " + one + " ] \r\n\t ", true, 1},
      {R"([{"added_at":5,"path":"/a","host_key":"k"}])", true, 1},                       // any key order, no name
      {R"([{"host_key":"k","path":"/a","added_at":5,"extra":{"x":1,"x":2}}])", true, 1},  // other keys ignored
      {R"([{"host_key":"k","path":"/a","added_at":-9223372036854775808}])", true, 1},
      {"abc", false},
      {"{}", false},
      {"", false},
      {"\xEF\xBB\xBF[]", false},  // a byte-order mark
      {"[] x", false},            // something after the array
      {"[]\f", false},            // only blank, tab, LF and CR may follow
      {"[" + one + ",{\"host_key\":\"k\",\"path\":\"/b\"}]", false},  // one record without added_at
      {R"([{"host_key":"k","path":"/a","path":"/b","added_at":1}])", false},  // a key twice
      {R"([{"host_key":"k","path":"/a","added_at":1.5}])", false},
      {R"([{"host_key":"k","path":"/a","added_at":9223372036854775808}])", false},
      {R"([{"host_key":"k","path":"/a","added_at":"1"}])", false},
      {R"([{"host_key":"k","path":"/a","added_at":1,"name":7}])", false},
      {R"([{"host_key":1,"path":"/a","added_at":1}])", false},
      {"[1]", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_bookmark_store(c.text);
    ASSERT_EQ(parsed.has_value(), c.readable);
    if (parsed) EXPECT_EQ(parsed->size(), c.count);
  }
}

TEST(BookmarkStoreText, RendersPrettyWithKeysInOrderAndOneLineFeed) {
  EXPECT_EQ(render_bookmark_store({}), "[]\n");
  EXPECT_EQ(render_bookmark_store({{"u@h:22", "/srv", std::nullopt, 7}, {"u@h:22", "/a b", "名", -1}}),
            "[\n"
            "  {\n"
            "    \"host_key\": \"u@h:22\",\n"
            "    \"path\": \"/srv\",\n"
            "    \"name\": null,\n"
            "    \"added_at\": 7\n"
            "  },\n"
            "  {\n"
            "    \"host_key\": \"u@h:22\",\n"
            "    \"path\": \"/a b\",\n"
            "    \"name\": \"名\",\n"
            "    \"added_at\": -1\n"
            "  }\n"
            "]\n");
}

// Hosts match by exact text, so "other" (999) and "K" (500) are left out although they are newer
// than every match. The rest goes by falling time, 300, 200, 100, and the two records at 50 keep
// their stored order.
TEST(BookmarkSelection, NewestFirstAndStableForEqualTimes) {
  const std::vector<Bookmark> all = {
      {"k", "/100", std::nullopt, 100}, {"other", "/x", std::nullopt, 999}, {"k", "/300", std::nullopt, 300},
      {"k", "/200", std::nullopt, 200}, {"K", "/case", std::nullopt, 500},  {"k", "/first", std::nullopt, 50},
      {"k", "/second", std::nullopt, 50},
  };
  std::vector<std::string> paths;
  for (const auto& b : select_host_bookmarks(all, "k")) paths.push_back(b.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/300", "/200", "/100", "/first", "/second"}));
}

TEST_F(BookmarksTest, ListAndRemoveWithoutAStore) {
  EXPECT_EQ(list("u@h:22"), "[]");
  EXPECT_FALSE(fs::exists(store())) << "a list creates nothing";
  // Unlike a list, a remove writes the store even when there was nothing to take out, so the file
  // exists afterwards.
  EXPECT_EQ(remove("u@h:22", "/srv"), "[]");
  EXPECT_EQ(read_file(store()), "[]\n");
}

TEST_F(BookmarksTest, AddReplacesTheSamePairAndKeepsOtherHosts) {
  ASSERT_TRUE(add_bookmark("u@h:22", "/srv", "first", 100).has_value());
  ASSERT_TRUE(add_bookmark("u@h:22", "/srv/", std::nullopt, 100).has_value());  // another path
  ASSERT_TRUE(add_bookmark("U@h:22", "/srv", "case", 100).has_value());         // another host
  ASSERT_TRUE(add_bookmark("x@y:2", "/srv", "x", 100).has_value());
  // The store now holds four records. This add drops the one with the same host and path and
  // appends the new one, so there are still four, with "second" last.
  auto again = add_bookmark("u@h:22", "/srv", "second", 200);
  ASSERT_TRUE(again.has_value());
  // The answer covers the given host only, newest first (200 before 100), while the file keeps the
  // order of the changes.
  EXPECT_EQ(bookmarks_to_json(*again).dump(),
            R"([{"host_key":"u@h:22","path":"/srv","name":"second","added_at":200},)"
            R"({"host_key":"u@h:22","path":"/srv/","name":null,"added_at":100}])");
  const auto stored = load_bookmarks();
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 4u);
  EXPECT_EQ(stored->back().path, "/srv") << "the replaced pair moves to the end";
  EXPECT_EQ(stored->back().name, "second");
  EXPECT_EQ(remove("u@h:22", "/srv"), R"([{"host_key":"u@h:22","path":"/srv/","name":null,"added_at":100}])");
  EXPECT_EQ(list("U@h:22"), R"([{"host_key":"U@h:22","path":"/srv","name":"case","added_at":100}])");
  EXPECT_EQ(list("x@y:2"), R"([{"host_key":"x@y:2","path":"/srv","name":"x","added_at":100}])");
}

TEST_F(BookmarksTest, CommandsReadNamesAndArgumentsAsTheBridgeDoes) {
  // The command takes no time from its caller, so these checks look for fragments and not for the
  // whole answer.
  const std::string with_null = add("h", "/a", nullptr);
  EXPECT_NE(with_null.find(R"("name":null)"), std::string::npos) << with_null;
  const std::string without = caller_.text("remote_fs_bookmarks_add", {{"hostKey", "h"}, {"path", "/b"}});
  EXPECT_NE(without.find(R"("path":"/b","name":null)"), std::string::npos) << without;
  // An empty name is a value of its own and is not turned into null.
  const std::string empty = add("h", "/c", "");
  EXPECT_NE(empty.find(R"("path":"/c","name":"")"), std::string::npos) << empty;

  EXPECT_EQ(caller_.text("remote_fs_bookmarks_list", Json::object()),
            "error: invalid args `hostKey` for command `remote_fs_bookmarks_list`: command remote_fs_bookmarks_list "
            "missing required key hostKey");
  EXPECT_EQ(caller_.text("remote_fs_bookmarks_add", {{"hostKey", "h"}, {"path", 5}}),
            "error: invalid args `path` for command `remote_fs_bookmarks_add`: invalid type: integer `5`, expected a "
            "string");
}

TEST_F(BookmarksTest, AnUnparsableStoreReadsEmptyAndIsKeptAsideBeforeAChange) {
  write_file(store(), "abc");
  EXPECT_EQ(list("h"), "[]");
  EXPECT_EQ(read_file(store()), "abc") << "reading never rewrites";

  // The time passed in also names the kept-aside copy: with 1234 it is the prefix followed by
  // "1234".
  ASSERT_TRUE(add_bookmark("h", "/new", std::nullopt, 1234).has_value());
  const fs::path aside = home_.app_data() / (std::string(bookmark_texts::kKeptAsidePrefix) + "1234");
  EXPECT_EQ(read_file(aside), "abc");
  EXPECT_EQ(list("h"), R"([{"host_key":"h","path":"/new","name":null,"added_at":1234}])");
  EXPECT_NE(read_file(home_.app_data() / "desktop.log").find(fmt::format(bookmark_texts::kLogKeptAside, aside.string())),
            std::string::npos);

  // A second unreadable store in the same second does not replace the first copy.
  write_file(store(), "[{\"host_key\":\"h\"}]");
  // This store is valid JSON, but its record has no added_at, so it is set aside like the plain
  // garbage before. The name for 1234 is already taken, hence the suffix "-1".
  ASSERT_TRUE(add_bookmark("h", "/n2", std::nullopt, 1234).has_value());
  EXPECT_EQ(read_file(aside), "abc");
  EXPECT_EQ(read_file(fs::path(aside.string() + "-1")), "[{\"host_key\":\"h\"}]");
}

// Here the content cannot even be obtained as text, unlike a store that reads well but does not
// parse. So a change must fail too, instead of moving the file aside and starting afresh.
TEST_F(BookmarksTest, AStoreThatCannotBeReadFailsEveryCommandAndIsLeftAlone) {
  struct Case {
    std::string label;
    std::function<void()> make;
    std::string want_error;
  };
  const Case kCases[] = {
      {"not UTF-8", [&] { write_file(store(), "[\"\xFF\"]"); }, "error: stream did not contain valid UTF-8"},
      {"a folder", [&] { fs::create_directories(store()); }, "error: Is a directory (os error 21)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.label);
    // Clears what the previous case left, be it a file or a folder; on the first pass there is
    // nothing to remove, which is no error.
    fs::remove_all(store());
    c.make();
    EXPECT_EQ(list("h"), c.want_error);
    EXPECT_EQ(add("h", "/a"), c.want_error);
    EXPECT_EQ(remove("h", "/a"), c.want_error);
    EXPECT_EQ(other_files(home_.app_data(), {bookmark_texts::kStoreFileName, bookmark_texts::kLockFileName}),
              std::vector<std::string>{})
        << "nothing written, nothing moved";
  }
}

// A plain open of a FIFO for reading blocks until some writer opens it, so without a check that
// avoids this the command would never answer.
TEST_F(BookmarksTest, AFifoStoreIsRefusedWithoutWaitingForAWriter) {
  ASSERT_TRUE(testing::make_fifo(store()));
  auto [outcome, in_time] = testing::run_beside_fifos(
      [&] { return std::pair(list("h"), add("h", "/a")); }, {store()});
  EXPECT_TRUE(in_time) << "a command waited on the FIFO";
  const std::string want = std::string("error: ") + bookmark_texts::kNotRegular;
  EXPECT_EQ(outcome.first, want);
  EXPECT_EQ(outcome.second, want);
}

// Each change reads the whole store and writes it back. If two overlapped, the later write would
// undo the earlier one: an added path would be missing, or "/doomed" would return. The paths all
// differ, so no add replaces another and 8 * 12 = 96 records must remain.
TEST_F(BookmarksTest, ConcurrentAddsAndRemovesLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  ASSERT_TRUE(add_bookmark("h", "/doomed", std::nullopt, 1).has_value());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        (void)add_bookmark("h", "/t" + std::to_string(t) + "/" + std::to_string(i), std::nullopt, 10);
        // Thread 0 removes it right after its seventh add (i == 6), in the middle of its own run.
        if (t == 0 && i == kEach / 2) (void)remove_bookmark("h", "/doomed");
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto all = load_bookmarks();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& b : *all) EXPECT_NE(b.path, "/doomed");
  EXPECT_EQ(other_files(home_.app_data(), {bookmark_texts::kStoreFileName, bookmark_texts::kLockFileName}),
            std::vector<std::string>{})
      << "no temporary file is left behind";
}

TEST_F(BookmarksTest, AChangeWaitsForAnotherWriterHoldingTheLock) {
  ASSERT_TRUE(add_bookmark("h", "/first", std::nullopt, 1).has_value());
  // Another process's writer, as far as flock can tell: a descriptor of its own.
  const fs::path lock_path = home_.app_data() / bookmark_texts::kLockFileName;
  // There is no O_CREAT here: the lock file has to exist already, made by the add above.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto pending = std::async(std::launch::async, [] { return add_bookmark("h", "/second", std::nullopt, 2); });
  EXPECT_EQ(pending.wait_for(300ms), std::future_status::timeout) << "the change ran while the lock was held";
  // Meanwhile the other writer replaces the store; the waiting change must build on it.
  write_file(store(), render_bookmark_store({{"h", "/first", std::nullopt, 1}, {"h", "/other", std::nullopt, 3}}));
  ::flock(fd, LOCK_UN);
  ::close(fd);
  // The lock must be released before this wait, or neither side would ever go on. "/other" in the
  // result proves that the change read the store after getting the lock, not before; the times 3,
  // 2 and 1 give the order.
  const auto result = pending.get();
  ASSERT_TRUE(result.has_value());
  std::vector<std::string> paths;
  for (const auto& b : *result) paths.push_back(b.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/other", "/second", "/first"}));
}

}  // namespace
}  // namespace orvane::remote_fs
