#include "util/fd_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/printable_text.h"
#include "support/wait_until.h"
#include "util/unique_fd.h"
#include "util/wake_fd.h"

namespace orvane {
namespace {

// What a reader made of its input: every line, and the errno of a read that
// failed (0 when the input ended).
struct Read {
  std::vector<std::string> lines;
  int error = 0;
};

// How the writer leaves: closing its end, or closing it with bytes unread,
// which fails the reader's next read once it has read what came before.
enum class Ending { kClose, kReset };

// Every line that `pieces`, written to a stream socket one after another,
// make. Each piece is written once the reader has taken all before it, so a
// read ends where a piece ends (a piece larger than the socket holds arrives
// in several reads). The writer then leaves as `ending` says.
// A line past the reader's limit shows as kTooLong.
constexpr char kTooLong[] = "<too long>";
Read lines_of(const std::vector<std::string>& pieces, Ending ending = Ending::kClose,
              size_t max_line_bytes = FdLineReader::kNoLimit) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return {};
  }
  UniqueFd read_end(fds[0]);
  // A byte the writer never reads: its close then resets the connection.
  if (ending == Ending::kReset) EXPECT_EQ(::write(read_end.get(), "x", 1), 1);
  std::jthread writer([&pieces, out = UniqueFd(fds[1])]() mutable {
    for (const auto& piece : pieces) {
      EXPECT_TRUE(testing::wait_until([&] {
        int unread = 0;
        return ::ioctl(out.get(), SIOCOUTQ, &unread) == 0 && unread == 0;
      }));
      for (size_t done = 0; done < piece.size();) {
        const ssize_t n = ::write(out.get(), piece.data() + done, piece.size() - done);
        if (n <= 0) {
          ADD_FAILURE() << "write failed";
          break;
        }
        done += static_cast<size_t>(n);
      }
    }
    out.reset();
  });
  FdLineReader reader(read_end.get(), -1, max_line_bytes);
  Read read;
  while (auto line = reader.next()) {
    read.lines.push_back(reader.too_long() ? kTooLong : std::move(*line));
    if (read.lines.size() > 100) {
      ADD_FAILURE() << "the lines do not end";
      read_end.reset();  // a writer still writing then fails instead of waiting for good
      return read;
    }
  }
  EXPECT_EQ(reader.next(), std::nullopt) << "a line after the end";
  EXPECT_FALSE(reader.woken());
  read.error = reader.error();
  return read;
}

// The lines, short enough to show: a long one by its size and first bytes.
std::string shown(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line.size() <= 40 ? "\"" + line + "\" " : std::to_string(line.size()) + " bytes \"" + line.substr(0, 20) + "…\" ";
  }
  return out;
}

// Pieces the input arrives in, how it ends, and the lines (and read error)
// that must come of them.
struct LinesCase {
  const char* name;
  std::vector<std::string> pieces;
  std::vector<std::string> lines;
  Ending ending = Ending::kClose;
  int error = 0;
};

TEST(FdLineReader, SplitsWhatArrivesIntoLines) {
  const std::string fills_a_block(FdLineReader::kBlockBytes - 1, 'b');  // with its '\n'
  const std::string big = testing::printable_text(4 * 1024 * 1024 + 3);
  const LinesCase kCases[] = {
      {"no input", {}, {}},
      {"several lines in one read", {"one\ntwo\n"}, {"one", "two"}},
      {"a line split across reads", {R"({"cmd":)", R"("x"})", "\n"}, {R"({"cmd":"x"})"}},
      {"a read that ends inside the next line", {"one\ntw", "o\nthree\n"}, {"one", "two", "three"}},
      {"a last line without newline", {"one\n", "last"}, {"one", "last"}},
      {"blank lines and carriage returns are kept", {"\n\r\n x \n"}, {"", "\r", " x "}},
      {"NUL bytes are kept", {std::string("a\0b\n", 4)}, {std::string("a\0b", 3)}},
      {"a line that fills a block, then one without newline", {fills_a_block + "\nb"}, {fills_a_block, "b"}},
      {"a line of several MiB in two pieces",
       {big.substr(0, 1'000'000), big.substr(1'000'000) + "\nafter\n"},
       {big, "after"}},
      // A failed read is no end of input: what was cut off by it is no line.
      {"a partial line, then the input ends", {"one\ntw"}, {"one", "tw"}},
      {"a partial line, then a read fails", {"one\ntw"}, {"one"}, Ending::kReset, ECONNRESET},
      {"a read fails at once", {}, {}, Ending::kReset, ECONNRESET},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Read read = lines_of(c.pieces, c.ending);
    EXPECT_TRUE(read.lines == c.lines) << "got " << shown(read.lines) << "\nwant " << shown(c.lines);
    EXPECT_EQ(read.error, c.error);
  }
}

// A line past the limit comes as one line marked too long, in its place
// among the others, however many reads it spans; one at the limit comes
// whole.
TEST(FdLineReader, ALineOverTheLimitComesMarkedInItsPlace) {
  constexpr size_t kLimit = 10;
  const std::string at_limit(kLimit, 'a');
  const std::string over(kLimit + 1, 'o');
  const std::string blocks(3 * FdLineReader::kBlockBytes, 'x');
  const LinesCase kCases[] = {
      {"at the limit, then one past it", {at_limit + "\n" + over + "\nnext\n"}, {at_limit, kTooLong, "next"}},
      {"past it over many reads, its end in a later one", {"xx", blocks, "x\nnext\n"}, {kTooLong, "next"}},
      {"a last line past it without newline", {"ok\n", over}, {"ok", kTooLong}},
      {"a read fails inside a line past it", {"ok\n" + blocks}, {"ok"}, Ending::kReset, ECONNRESET},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Read read = lines_of(c.pieces, c.ending, kLimit);
    EXPECT_TRUE(read.lines == c.lines) << "got " << shown(read.lines) << "\nwant " << shown(c.lines);
    EXPECT_EQ(read.error, c.error);
  }
}

// A wait for input ends once the wake descriptor is readable, without
// making a line of what came before it.
TEST(FdLineReader, AWakeEndsTheWaitForInput) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);  // stays open: the input never ends
  ASSERT_EQ(::write(write_end.get(), "one\npartial", 11), 11);
  WakeFd wake;
  ASSERT_TRUE(wake.valid());
  FdLineReader reader(read_end.get(), wake.fd());
  EXPECT_EQ(reader.next(), "one");
  std::jthread waker([&] {
    // Once the reader has taken everything, it waits for more.
    EXPECT_TRUE(testing::wait_until([&] {
      int pending = 0;
      return ::ioctl(write_end.get(), FIONREAD, &pending) == 0 && pending == 0;
    }));
    wake.signal();
  });
  EXPECT_EQ(reader.next(), std::nullopt);
  EXPECT_TRUE(reader.woken());
  EXPECT_EQ(reader.error(), 0);
  EXPECT_EQ(reader.next(), std::nullopt);
}

}  // namespace
}  // namespace orvane
