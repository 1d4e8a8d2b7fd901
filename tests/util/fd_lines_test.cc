#include "util/fd_lines.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/printable_text.h"
#include "support/wait_until.h"
#include "util/unique_fd.h"

namespace orvane {
namespace {

// Every line that `pieces`, written to a pipe one after another, make. Each
// piece is written once the reader has taken all before it, so a read ends
// where a piece ends (a piece larger than the pipe holds arrives in several
// reads). The writer closes the pipe after the last piece.
std::vector<std::string> lines_of(const std::vector<std::string>& pieces) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed";
    return {};
  }
  UniqueFd read_end(fds[0]);
  std::jthread writer([&pieces, out = UniqueFd(fds[1])]() mutable {
    for (const auto& piece : pieces) {
      EXPECT_TRUE(testing::wait_until([&] {
        int pending = 0;
        return ::ioctl(out.get(), FIONREAD, &pending) == 0 && pending == 0;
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
  FdLineReader reader(read_end.get());
  std::vector<std::string> lines;
  while (auto line = reader.next()) {
    lines.push_back(std::move(*line));
    if (lines.size() > 100) {
      ADD_FAILURE() << "the lines do not end";
      read_end.reset();  // a writer still writing then fails instead of waiting for good
      return lines;
    }
  }
  EXPECT_EQ(reader.next(), std::nullopt) << "a line after the end";
  return lines;
}

// The lines, short enough to show: a long one by its size and first bytes.
std::string shown(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line.size() <= 40 ? "\"" + line + "\" " : std::to_string(line.size()) + " bytes \"" + line.substr(0, 20) + "…\" ";
  }
  return out;
}

TEST(FdLineReader, SplitsWhatArrivesIntoLines) {
  const std::string fills_a_block(FdLineReader::kBlockBytes - 1, 'b');  // with its '\n'
  const std::string big = testing::printable_text(4 * 1024 * 1024 + 3);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case kCases[] = {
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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto lines = lines_of(c.pieces);
    EXPECT_TRUE(lines == c.lines) << "got " << shown(lines) << "\nwant " << shown(c.lines);
  }
}

}  // namespace
}  // namespace orvane
