// The thumbnail command lines: the size limit, the words and the five
// candidates, and — run through a local shell the way sshd runs them — that
// hostile paths and install roots reach the tool as one argument and nothing
// in them is ever executed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "remote_fs/thumbnail.h"

namespace orvane::remote_fs {
namespace {

namespace fs = std::filesystem;

// The limit is clamped to 64..8192: 10 is raised to 64 and 100000 cut to 8192, while the
// neighbours 65 and 8191 pass unchanged.
TEST(ThumbnailWords, SizeLimit) {
  struct Case {
    uint32_t max_dim;
    uint32_t n;
  };
  const Case kCases[] = {{0, 64}, {10, 64}, {64, 64}, {65, 65}, {2048, 2048}, {8191, 8191}, {8192, 8192}, {100000, 8192}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.max_dim);
    EXPECT_EQ(thumbnail_size_limit(c.max_dim), c.n);
  }
}

TEST(ThumbnailWords, SourceAndInterpreterWords) {
  struct Case {
    std::string in;
    std::string source;
  };
  // Only a lone "~" or a leading "~/" becomes "$HOME", in double quotes so that the shell expands
  // it; the rest is single-quoted, where nothing expands, and "~other/x" stays literal. A single
  // quote in a name closes the quoting, adds an escaped quote and opens it again.
  const Case kCases[] = {
      {"~", "\"$HOME\""},
      {"~/", "\"$HOME\"/''"},
      {"~/my pic's.jpg", "\"$HOME\"/'my pic'\\''s.jpg'"},
      {"/srv/a b;c$d\"e", "'/srv/a b;c$d\"e'"},
      {"~other/x", "'~other/x'"},
      {"rel/x.png", "'rel/x.png'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(thumbnail_source_word(c.in), c.source);
  }
  // The interpreter is one double-quoted word, so that $HOME still expands while a $, quote,
  // backslash or backtick in the root itself is escaped. Slashes at the end of the root are
  // dropped before /venv/bin/python is added.
  EXPECT_EQ(thumbnail_interpreter_word("~/orvane/"), "\"$HOME/orvane/venv/bin/python\"");
  EXPECT_EQ(thumbnail_interpreter_word("/opt/o$x\"y\\z`w`//"), "\"/opt/o\\$x\\\"y\\\\z\\`w\\`/venv/bin/python\"");
  EXPECT_EQ(quote_for_double_quotes("a\\\"$`"), "a\\\\\\\"\\$\\`");
}

TEST(ThumbnailWords, CandidatesInOrder) {
  const auto c = thumbnail_candidates("~/orvane", "/srv/p.jpg", 10);
  ASSERT_EQ(c.size(), 5u);
  // The 10 asked for has already been raised to 64. The backslash keeps the shell from reading >
  // as a redirection; ImageMagick needs the > to shrink larger pictures only.
  EXPECT_EQ(c[0], "magick '/srv/p.jpg' -auto-orient -resize 64x64\\> -quality 78 -strip jpeg:-");
  EXPECT_EQ(c[1], "convert '/srv/p.jpg' -auto-orient -resize 64x64\\> -quality 78 -strip jpeg:-");
  const std::string script = single_quote_word(thumbnail_python_script(64));
  EXPECT_EQ(c[2], "\"$HOME/orvane/venv/bin/python\" -c " + script + " '/srv/p.jpg'");
  EXPECT_EQ(c[3], "python3 -c " + script + " '/srv/p.jpg'");
  // The double quotes are for the shell, the single quotes inside them for ffmpeg, which would
  // otherwise end the filter at the comma in min(). The -2 keeps the aspect ratio with an even
  // height.
  EXPECT_EQ(c[4],
            "ffmpeg -hide_banner -loglevel error -i '/srv/p.jpg' -vf \"scale='min(64,iw)':-2\" -frames:v 1 -q:v 4 "
            "-f mjpeg pipe:1");
  EXPECT_EQ(thumbnail_python_script(300),
            "import sys; from PIL import Image, ImageOps; img = ImageOps.exif_transpose(Image.open(sys.argv[1])); "
            "img.thumbnail((300, 300)); img.convert('RGB').save(sys.stdout.buffer, 'JPEG', quality=78)");
  // The candidate carries its own quotes, so each is escaped again inside the outer word. The
  // redirection stands outside that word and drops the error output of the whole sh.
  EXPECT_EQ(thumbnail_command_line("echo 'x'"), "sh -c 'echo '\\''x'\\''' 2>/dev/null");
}

// Runs the command line the way sshd does (the login shell with -c), with
// stub tools first on PATH that write their arguments, one per line with a
// NUL after each, to $ARGS_OUT.
class ThumbnailQuoting : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-thumbq-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    bin_ = root_ / "bin";
    fs::create_directories(bin_);
    for (const char* tool : {"magick", "python3", "ffmpeg"}) stub(bin_ / tool);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static void stub(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$ARGS_OUT\"\nexit 0\n";
    ::chmod(p.c_str(), 0755);
  }
  // The arguments the tool got, after running `line` with `home` as HOME.
  std::vector<std::string> run(const std::string& line, const fs::path& home) {
    const fs::path out = root_ / "args";
    // Without this, a command that never reaches a stub would hand back the arguments of the run
    // before; now it gives an empty list, and the size checks fail.
    fs::remove(out);
    pid_t pid = ::fork();
    // The child starts in root_, so a relative touch that got executed out of a hostile name
    // leaves its file where pwned() looks.
    if (pid == 0) {
      ::setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("ARGS_OUT", out.c_str(), 1);
      ::chdir(root_.c_str());
      ::execl("/bin/bash", "bash", "-c", line.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::ifstream in(out, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::vector<std::string> args;
    std::string all = s.str();
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        args.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return args;
  }
  bool pwned() const {
    // Matches the start of names only: the folder in the install root test has pwned3 in the
    // middle of its own name and must not count.
    for (const auto& e : fs::recursive_directory_iterator(root_)) {
      if (e.path().filename().string().starts_with("pwned")) return true;
    }
    return false;
  }

  fs::path root_;
  fs::path bin_;
};

TEST_F(ThumbnailQuoting, HostilePathsReachTheToolAsOneArgument) {
  const std::string hostile = "odd 'q' $(touch pwned1) ;`touch pwned2` \"d\" \\ $HOME\nline2 *";
  struct Case {
    std::string remote;    // as the front end passes it
    std::string expected;  // the path the tool must see
  };
  const Case kCases[] = {
      {root_.string() + "/" + hostile, root_.string() + "/" + hostile},
      {"~/" + hostile, root_.string() + "/home/" + hostile},
      {"~", root_.string() + "/home"},
      {"-rf x", "-rf x"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.remote);
    const auto candidates = thumbnail_candidates("~/orvane", c.remote, 256);
    auto magick = run(thumbnail_command_line(candidates[0]), root_ / "home");
    // Path, -auto-orient, -resize, size, -quality, 78, -strip and jpeg:- make eight; a path split
    // at its spaces would give more. The size has lost its backslash by now.
    ASSERT_EQ(magick.size(), 8u);
    EXPECT_EQ(magick[0], c.expected);
    EXPECT_EQ(magick[3], "256x256>");
    auto python = run(thumbnail_command_line(candidates[3]), root_ / "home");
    ASSERT_EQ(python.size(), 3u);
    EXPECT_EQ(python[0], "-c");
    EXPECT_EQ(python[1], thumbnail_python_script(256));
    EXPECT_EQ(python[2], c.expected);
    auto ffmpeg = run(thumbnail_command_line(candidates[4]), root_ / "home");
    ASSERT_GE(ffmpeg.size(), 6u);
    EXPECT_EQ(ffmpeg[4], c.expected);
    EXPECT_EQ(ffmpeg[6], "scale='min(256,iw)':-2");
  }
  EXPECT_FALSE(pwned());
}

TEST_F(ThumbnailQuoting, HostileInstallRootNamesOnlyItsInterpreter) {
  const std::string root_text = root_.string() + "/inst $(touch pwned3) `touch pwned4` \"q\" \\b $HOME";
  // The stub sits in a folder whose name is the hostile text itself, $HOME included. PATH has no
  // stub called python, so arguments come back only if the command names exactly this file.
  stub(fs::path(root_text) / "venv/bin/python");
  const auto candidates = thumbnail_candidates(root_text + "//", "/x.jpg", 100);
  auto args = run(thumbnail_command_line(candidates[2]), root_ / "home");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[2], "/x.jpg");
  EXPECT_FALSE(pwned());

  // "~/" install roots: $HOME is expanded, the rest is not.
  stub(root_ / "home" / "we$ird`x`/venv/bin/python");
  const auto tilde = thumbnail_candidates("~/we$ird`x`/", "/y.jpg", 100);
  args = run(thumbnail_command_line(tilde[2]), root_ / "home");
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[2], "/y.jpg");
  EXPECT_FALSE(pwned());
}

}  // namespace
}  // namespace orvane::remote_fs
