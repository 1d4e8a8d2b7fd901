// Downloads into the user's download folder: the naming rules as tables, the
// exclusive creation of temporary and final files, the download folder, the
// allow-list, and desktop_download_url end to end against a server of each
// test's own: names, errors and their log lines, redirects, a connection cut
// midway, downloads of one name at the same time, a stalled server, stop and
// shutdown. Every HOME is a throw-away one.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>

#include "launch/downloads.h"
#include "launch/downloads_names.h"
#include "launch/downloads_texts.h"
#include "launch/downloads_webview.h"
#include "launch/scripted_server.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"
#include "support/wait_until.h"
#include "util/xdg_dirs.h"

namespace orvane::launch {
namespace {

namespace fs = std::filesystem;
namespace dt = download_texts;
using namespace std::chrono_literals;
using testing::head_header;
using testing::read_http_head;
using testing::ScopedEnv;
using testing::ScriptedServer;
using testing::send_all;

// Checks downloads from the choice of a file name to the bytes on disk. The first tests call the
// naming, folder and allow-list functions directly; the later ones run whole downloads, where a
// DownloadService answers on a local port and records each request, and a DownloadRig supplies the
// home folder, the program and its log. A body is collected in a file ending in .part and moves to
// its final name when complete, so many tests compare the whole folder listing afterwards. The rig
// has to exist before a download starts, since the folder and the log are found through its home.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders and replaces earlier content. The stream is a temporary, so the
// file is flushed and closed by the time the function returns.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The names in a folder, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error code, a folder that does not exist gives an empty list and not an exception;
  // tests use this to show that nothing was created.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to compare with fixed lists.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Names ------------------------------------------------------------------

TEST(DownloadNames, FileNamesAreSafeAndNeverEmpty) {
  struct Case {
    std::string in, want;
  };
  // Forbidden characters are replaced one for one, counted as characters and not bytes: the two
  // bytes of U+0085 become a single underscore. Trimming takes white space, then dots, then white
  // space, once each: " . .hidden. . " becomes ". .hidden. .", then " .hidden. ", then ".hidden.",
  // whose own dots stay. A name with nothing left becomes the default name.
  const Case kCases[] = {
      {"report.pdf", "report.pdf"},
      {"a:b/c?.txt", "a_b_c_.txt"},
      {"q\"*<>|\\x", "q______x"},
      {"tab\there\x7f", "tab_here_"},
      {"c1\xc2\x85x\xc2\x9f", "c1_x_"},  // U+0085 and U+009F are control characters
      {"...", dt::kDefaultFileName},
      {"   ", dt::kDefaultFileName},
      {"", dt::kDefaultFileName},
      {" . .hidden. . ", ".hidden."},  // white space, dots, white space
      {"\xe3\x80\x80名前.txt\xe3\x80\x80", "名前.txt"},  // ideographic spaces are white space
      {"..\\..\\etc", "_.._etc"},
      {"%E6%8A%A5.pdf", "%E6%8A%A5.pdf"},  // escapes are not decoded here
      {"bad\xff.bin", "bad\xEF\xBF\xBD.bin"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(download_file_name(c.in), c.want);
  }
}

TEST(DownloadNames, UniqueNamesNeverPointAtAnExistingFile) {
  testing::TempHome home;
  const fs::path dir = home.path() / "dl";
  // Both "file" and "file-1" exist, so the search has to go on to "file-2" and not stop at the
  // first number.
  for (const char* existing : {"report.pdf", "archive.tar.gz", "README", "file", "file-1", "dotfile-x"}) {
    write_text(dir / existing, "x");
  }
  // The link's target does not exist. An existence check that follows links would call the name
  // free.
  fs::create_symlink(dir / "nowhere", dir / "dangling.txt");
  // Names of the longest length a folder takes: numbered, they stay within it.
  std::string cjk;
  // Each of these characters takes three bytes in UTF-8, so 85 of them make 255 bytes, as do 251 +
  // 4 and 2 + 253 in the two names below.
  for (int i = 0; i < 85; ++i) cjk += "长";
  const std::string long_ascii = std::string(251, 'x') + ".bin";
  const std::string long_extension = "a." + std::string(253, 'e');
  for (const std::string& existing : {long_ascii, cjk, long_extension}) write_text(dir / existing, "x");
  std::string cjk_numbered;
  // One whole character is given up to make room for "-1": 84 * 3 + 2 = 254 bytes. Cutting to
  // exactly 253 bytes would split a character.
  for (int i = 0; i < 84; ++i) cjk_numbered += "长";
  struct Case {
    std::string name, want;
  };
  // The number goes before the last extension and the stem is shortened to fit: 249 + 2 + 4 = 255
  // bytes. When the extension itself fills the name, the end is cut and the number comes last.
  const Case kCases[] = {
      {long_ascii, std::string(249, 'x') + "-1.bin"},
      {cjk, cjk_numbered + "-1"},
      {long_extension, long_extension.substr(0, 253) + "-1"},
      {"report.pdf", "report-1.pdf"},
      {"archive.tar.gz", "archive.tar-1.gz"},
      {"README", "README-1"},
      {"file", "file-2"},
      {"fresh.txt", "fresh.txt"},
      {"dangling.txt", "dangling-1.txt"},  // a dangling link is something
      {"rep:ort.pdf", "rep_ort.pdf"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The result is compared with a bare file name; the folder is not part of it.
    EXPECT_EQ(unique_download_path(dir, c.name), c.want);
  }
}

TEST(DownloadNames, ContentDispositionNames) {
  struct Case {
    std::string value;
    // Without a value the header offers no usable name, and a caller can turn to another source.
    std::optional<std::string> want;
  };
  // The extracted name goes through the same cleaning as any other, so backslashes become
  // underscores and an empty quoted name becomes the default name, not a missing one. Percent
  // escapes are decoded for the UTF-8 form; one that is no valid escape, such as %zz, stays as
  // written. Decoded bytes that are not UTF-8 become U+FFFD.
  const Case kCases[] = {
      {"attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf", "报告.pdf"},
      {"attachment; filename=\"plain.txt\"; filename*=UTF-8''other.txt", "plain.txt"},
      {"attachment; filename*=utf-8''a%20b%zz.txt", "a b%zz.txt"},
      {"attachment; filename*=iso-8859-1''caf%E9.txt", "iso-8859-1''caf%E9.txt"},  // only UTF-8 is decoded
      {"attachment; filename=\"..\\..\\boot.ini\"", "_.._boot.ini"},
      {"attachment; FILENAME=upper.txt", std::nullopt},  // names are matched in lower case only
      {"attachment; filename=\"\"", dt::kDefaultFileName},
      {"inline", std::nullopt},
      {"attachment; filename=caf\xc3\xa9.txt", std::nullopt},  // not visible ASCII
      {"attachment; filename*=UTF-8''%FF.txt", "\xEF\xBF\xBD.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(content_disposition_file_name(c.value), c.want);
  }
}

TEST(DownloadNames, TemporaryAndFinalFilesAreCreatedExclusively) {
  testing::TempHome home;
  const fs::path dir = home.path() / "dl";
  fs::create_directories(dir);

  // Two downloads of one name get two names.
  auto first = create_download_part(dir, "report.pdf");
  // No report.pdf exists yet, but its .part does, and that is enough to claim the name.
  auto second = create_download_part(dir, "report.pdf");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->part, dir / "report.pdf.part");
  EXPECT_EQ(second->part, dir / "report-1.pdf.part");
  ::write(first->fd.get(), "one", 3);
  ::write(second->fd.get(), "two", 3);
  // Both descriptors are closed before the commits, which therefore work from the paths in the
  // struct alone.
  first->fd.reset();
  second->fd.reset();

  // Someone takes report.pdf while the first is still downloading: the first
  // moves on to the next name that is neither a file nor being downloaded.
  write_text(dir / "report.pdf", "somebody else's");
  // report.pdf is now taken, and report-1.pdf, though not yet a file, is claimed by the second
  // download's .part. The first free name is report-2.pdf.
  auto committed = commit_download_part(*first);
  ASSERT_TRUE(committed);
  EXPECT_EQ(*committed, dir / "report-2.pdf");
  EXPECT_EQ(read_text(dir / "report.pdf"), "somebody else's");
  // The second download still gets the name it reserved, whatever the first one had to do.
  ASSERT_EQ(commit_download_part(*second), dir / "report-1.pdf");
  EXPECT_EQ(read_text(dir / "report-1.pdf"), "two");
  EXPECT_EQ(read_text(dir / "report-2.pdf"), "one");

  // A temporary file left behind by a failed download is neither emptied nor
  // shared.
  write_text(dir / "left.bin.part", "partial");
  // left.bin itself is free; the leftover .part alone moves the new download on to left-1.bin.
  auto next = create_download_part(dir, "left.bin");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->path, dir / "left-1.bin");
  EXPECT_EQ(read_text(dir / "left.bin.part"), "partial");

  // The committed downloads have no .part any more, while the new one and the leftover keep
  // theirs. In byte order '-' sorts before '.', which puts left-1 ahead of left.
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"left-1.bin.part", "left.bin.part", "report-1.pdf",
                                                     "report-2.pdf", "report.pdf"}));
}

// ---- The download folder ----------------------------------------------------------

TEST(DownloadFolder, ReadsUserDirsLikeTheShellDoes) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The value must be in double quotes and be absolute or start with $HOME, which must be followed
  // by a slash or the closing quote: $HOMEdir is refused. When the key occurs twice the later line
  // wins, and \" inside the value stands for a plain quote.
  const Case kCases[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/u/Downloads"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n", "/home/u/下载"},
      {"XDG_DOWNLOAD_DIR=\"/data/dl/\"", "/data/dl/"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/u"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"b\\\"\"", "/home/u/a \"b\""},
      {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"", "/home/u/two"},
      {"XDG_DOWNLOAD_DIR=\"relative/dir\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=\"$HOMEdir\"", std::nullopt},
      {"XDG_DOWNLOAD_DIR=$HOME/unquoted", std::nullopt},
      {"# XDG_DOWNLOAD_DIR=\"$HOME/commented\"", std::nullopt},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // The home folder is passed in, so $HOME in the text becomes /home/u whatever the environment
    // says.
    auto dir = parse_user_dirs(c.text, "DOWNLOAD", "/home/u");
    // Just the expected side is normalised, so the parser's path must already be in normal form. A
    // trailing slash, as in /data/dl/, is kept by that form.
    EXPECT_EQ(dir ? std::optional<std::string>(dir->string()) : std::nullopt,
              c.want ? std::optional<std::string>(fs::path(*c.want).lexically_normal().string()) : std::nullopt);
  }
}

TEST(DownloadFolder, UsesTheXdgDownloadDirElseDownloads) {
  testing::TempHome home;
  // No user-dirs.dirs exists in the fresh home, so the answer is the fallback folder.
  EXPECT_EQ(download_dir(), home.path() / "Downloads");

  write_text(home.path() / ".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n");
  EXPECT_EQ(download_dir(), home.path() / "Fetched");

  const fs::path config = home.path() / "elsewhere";
  write_text(config / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"/srv/dl\"\n");
  // Both config files exist from here on, and the one under XDG_CONFIG_HOME must win over the one
  // under ~/.config.
  ScopedEnv xdg("XDG_CONFIG_HOME", config.string());
  EXPECT_EQ(download_dir(), fs::path("/srv/dl"));

  // The config file found through XDG_CONFIG_HOME still names an absolute folder, yet without HOME
  // there is no answer at all.
  ScopedEnv no_home("HOME", nullptr);
  EXPECT_EQ(download_dir(), std::nullopt);
}

// ---- The allow-list ----------------------------------------------------------------

TEST(DownloadAllowList, OnlyTheServicesDownloadEndpoints) {
  // Mixed case and a port on purpose: the https row below has neither and is still allowed, so
  // hosts are compared without regard to case, and the port does not count.
  ScopedEnv release("ORVANE_DEV_RELEASE_SERVER", "Releases.Example.Test:4567");
  struct Case {
    std::string url;
    bool allowed;
  };
  // Scheme, host and path must all fit. The path is compared after dot segments are resolved but
  // without decoding escapes, so x/../file passes and %66ile does not. A user name, port, query or
  // fragment changes nothing. A '#' ends the host, so an address written after it is only part of
  // the fragment.
  const Case kCases[] = {
      {"http://localhost:43123/api/orvane/fs/archive?paths=a&desktop_token=t", true},
      {"http://127.0.0.1/api/orvane/fs/file#x", true},
      {"HTTP://LOCALHOST:1/api/orvane/fs/file", true},
      {"https://releases.example.test/api/orvane/fs/file", true},
      {"http://user:pw@127.0.0.1:9/api/orvane/fs/file", true},
      {"http://0x7f.0.0.1/api/orvane/fs/file", true},             // 127.0.0.1 written otherwise
      {"http://127.0.0.1/api/orvane/fs/x/../file", true},          // what is fetched is /api/orvane/fs/file
      {"http://localhost/api/orvane/fs/archive/", false},
      {"http://localhost/api/orvane/fs/files", false},
      {"http://localhost/api/orvane/fs/%66ile", false},
      {"http://other.example/api/orvane/fs/file", false},
      {"http://127.0.0.2/api/orvane/fs/file", false},
      {"http://127.0.0.1\\@evil.example/api/orvane/fs/file", false},  // host 127.0.0.1, another path
      {"http://evil.example#@127.0.0.1/api/orvane/fs/file", false},
      {"http://localhost.evil.example/api/orvane/fs/file", false},
      {"ftp://127.0.0.1/api/orvane/fs/file", false},
      {"file:///api/orvane/fs/file", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto url = parse_url(c.url);
    // Every row has to parse, refused ones too, so each refusal comes from the allow-list and not
    // from the URL parser.
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(download_url_allowed(*url), c.allowed);
  }
}

// ---- Downloads end to end --------------------------------------------------------

// A server of download endpoints: `respond` answers each request (its target
// and head); every target and head is recorded.
class DownloadService {
 public:
  using Respond = std::function<void(int fd, const std::string& target, const std::string& head)>;
  // The server's callback keeps this. The mutex member makes the class neither copyable nor
  // movable, so that pointer holds for as long as the server runs.
  explicit DownloadService(Respond respond)
      : respond_(std::move(respond)), server_([this](int fd) { serve(fd); }) {}

  uint16_t port() const { return server_.port(); }
  std::string url(const std::string& target) const { return server_.base_url() + target; }
  // Returns a copy made under the lock, because connections may still be adding targets on other
  // threads.
  std::vector<std::string> targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
  }
  // An empty string means that no request has arrived yet.
  std::string last_head() const {
    std::lock_guard lock(mutex_);
    return heads_.empty() ? std::string() : heads_.back();
  }
  // Lets a respond function that holds its connection open see that the server is being taken down
  // and return.
  bool stopping() const { return server_.stopping(); }

 private:
  // Records the request before answering it, so a client that has its answer can rely on finding
  // the request in targets() and last_head().
  void serve(int fd) {
    auto request = read_http_head(fd);
    // A connection that ends before its head is complete is neither recorded nor answered.
    if (!request) return;
    const std::string line = request->head.substr(0, request->head.find("\r\n"));
    // The target lies between the first and the last space: in "GET /x HTTP/1.1" these are at 3
    // and 6, which gives two characters from position 4, "/x".
    const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
    {
      // The lock ends with this block, before respond_ runs. A respond function may wait a long
      // time, and other connections must still be able to record theirs.
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
      heads_.push_back(request->head);
    }
    respond_(fd, target, request->head);
  }

  // Called without the lock and by several connections at once, so whatever state a test's
  // function shares needs its own protection, such as an atomic or a latch.
  Respond respond_;
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::string> heads_;
  ScriptedServer server_;  // last: its handlers use the members above
};

// Sends a complete response whose length is taken from the body. Each extra header must bring its
// own "\r\n", since the text is inserted as it is between two header lines.
void answer(int fd, int status, const std::string& reason, const std::string& body,
            const std::string& extra_headers = "") {
  send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n" + extra_headers + "Connection: close\r\n\r\n" + body);
}

// A throw-away HOME, the program on the headless host, and desktop.log.
class DownloadRig {
 public:
  DownloadRig() : program_(host_) {}

  fs::path downloads() const { return home_.path() / "Downloads"; }
  std::string log() const { return read_text(home_.app_data() / "desktop.log"); }
  // The log's messages that start with `prefix`, without their timestamps.
  std::vector<std::string> log_lines(const std::string& prefix = "") const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
      // The timestamp ends at the first space. In a line without a space, npos + 1 wraps to 0 and
      // the whole line is kept.
      const std::string message = line.substr(line.find(' ') + 1);
      if (message.starts_with(prefix)) out.push_back(message);
    }
    return out;
  }

  // Runs the download through the program's dispatcher, as a window's command would, and blocks
  // until the reply comes. A test that wants to act during the download has to call this from
  // another thread.
  Reply command(const Json& args) {
    std::promise<Reply> answer;
    auto future = answer.get_future();
    Call c;
    c.name = "desktop_download_url";
    c.payload = args;
    c.window_label = "remote-1";
    // The promise is a local held by reference. That works because the function does not return
    // before the reply has been set, and the reply may be set only once.
    c.respond = [&answer](Reply r) { answer.set_value(std::move(r)); };
    // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(program_.dispatcher().dispatch_command(std::move(c)));
    return future.get();
  }
  Program& program() { return program_; }
  const testing::TempHome& home() const { return home_; }

 private:
  // The order matters: the temporary home is set up before the host and the program are built, and
  // it goes away after both are destroyed.
  testing::TempHome home_;
  HeadlessHost host_;
  Program program_;
};

// Gives "ok" for a success, so a download that should have failed shows up as a plain text
// mismatch.
std::string error_of(const std::expected<SavedFile, DesktopError>& r) { return r ? "ok" : r.error().text(); }

TEST(Downloads, SavesUnderTheServersNameWithTheTokenNeverLogged) {
  DownloadRig rig;
  const std::string body = "%PDF-1.7 a report";
  DownloadService service([&](int fd, const std::string&, const std::string&) {
    answer(fd, 200, "OK", body, "Content-Disposition: attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf\r\n");
  });
  const std::string target = "/api/orvane/fs/file?path=%2Fsrv%2Freport.pdf&desktop_token=SECRET-TOKEN";
  Reply saved = rig.command({{"url", service.url(target)}, {"downloadId", "dl-1"}});
  ASSERT_TRUE(saved) << saved.error();
  const fs::path want = rig.downloads() / "报告.pdf";
  // Comparing the dumped text checks the whole reply, so an additional key would fail as well.
  EXPECT_EQ(saved->dump(), Json({{"path", want.string()}, {"bytes", body.size()}}).dump());
  EXPECT_EQ(read_text(want), body);
  // The finished file is alone in the folder: its .part has gone.
  EXPECT_EQ(names_in(rig.downloads()), std::vector<std::string>{"报告.pdf"});

  const std::string head = service.last_head();
  EXPECT_EQ(head_header(head, "X-Orvane-Download-Id"), "dl-1");
  EXPECT_EQ(head_header(head, "Cache-Control"), "no-cache");
  EXPECT_EQ(head_header(head, "Pragma"), "no-cache");

  // The token's value is replaced by "<redacted>", percent-encoded as part of the query; the rest
  // of the URL is logged unchanged.
  const std::string logged_url =
      service.url("/api/orvane/fs/file?path=%2Fsrv%2Freport.pdf&desktop_token=%3Credacted%3E");
  // The complete list of the command's log lines, in order: start, response, destination, done. A
  // missing file name is written as "-", and the 17-byte body gives content_length=Some(17).
  EXPECT_EQ(rig.log_lines("desktop_download_url"),
            (std::vector<std::string>{
                "desktop_download_url start id=dl-1 url=" + logged_url + " filename=-",
                "desktop_download_url response id=dl-1 status=200 OK content_length=Some(" +
                    std::to_string(body.size()) + ")",
                "desktop_download_url destination id=dl-1 path=" + want.string() + " part=" + want.string() + ".part",
                "desktop_download_url done id=dl-1 bytes=" + std::to_string(body.size()) + " path=" + want.string(),
            }));
  EXPECT_EQ(rig.log().find("SECRET-TOKEN"), std::string::npos);
}

TEST(Downloads, NamesComeFromTheArgumentTheAnswerOrThePath) {
  DownloadRig rig;
  // Atomic because the server may run respond functions on several threads.
  std::atomic<int> served{0};
  DownloadService service([&](int fd, const std::string& target, const std::string&) {
    // Rows whose target has cd=1 get a server-side name; the other rows leave the URL's path as
    // the source.
    const std::string extra = target.find("cd=1") != std::string::npos
                                  ? "Content-Disposition: attachment; filename=\"from-server.txt\"\r\n"
                                  : "";
    answer(fd, 200, "OK", "body" + std::to_string(++served), extra);
  });
  struct Case {
    std::string target;
    std::optional<std::string> filename;
    std::string want;
  };
  // The rows build on each other, as nothing is deleted between them. "..." is cleaned to the
  // default name; the blank name of the next row is cleaned to the same one, finds it taken and
  // gets "-1". Even a blank argument keeps the server's name out. The last path segment is used
  // when neither argument nor header gives a name, and "file" is numbered each time it comes back.
  const Case kCases[] = {
      {"/api/orvane/fs/file?cd=1", "a:b/c?.txt", "a_b_c_.txt"},  // the argument wins over the answer
      {"/api/orvane/fs/file?cd=1", "...", dt::kDefaultFileName},
      {"/api/orvane/fs/file?cd=1", "   ", "orvane-dev-download-1"},
      {"/api/orvane/fs/file?cd=1", std::nullopt, "from-server.txt"},
      {"/api/orvane/fs/file", std::nullopt, "file"},
      {"/api/orvane/fs/file", std::nullopt, "file-1"},
      {"/api/orvane/fs/archive", std::nullopt, "archive"},
      {"/api/orvane/fs/file", std::nullopt, "file-2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.target + " " + c.filename.value_or("(none)"));
    auto saved = download_url_to_file(service.url(c.target), c.filename, std::nullopt);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(saved->path, (rig.downloads() / c.want).string());
  }
  // Nothing was replaced: every download is its own file.
  EXPECT_EQ(names_in(rig.downloads()).size(), std::size(kCases));
}

TEST(Downloads, HttpErrorsFailWithAnExcerptInTheLog) {
  DownloadRig rig;
  // The log keeps 1200 characters: 1199 letters and the three-byte one after them. Counted in
  // bytes, the cut would fall inside that character.
  const std::string body = std::string(1199, 'e') + "\xe6\x8a\xa5" + std::string(3800, 'f');  // 5000 characters
  DownloadService service([&](int fd, const std::string&, const std::string&) { answer(fd, 404, "Nope", body); });
  auto saved = download_url_to_file(service.url("/api/orvane/fs/file"), std::nullopt, "  ");
  // The phrase comes from the status code, not from the server, which said "Nope". A code without
  // a standard phrase, 499 below, is shown as unknown.
  EXPECT_EQ(error_of(saved), "下载请求失败: HTTP 404 Not Found");
  EXPECT_EQ(rig.log_lines("desktop_download_url http_error"),
            std::vector<std::string>{"desktop_download_url http_error id=- status=404 Not Found body=" +
                                     std::string(1199, 'e') + "\xe6\x8a\xa5" + dt::kTruncated});
  // A blank download id counts as none and is written as "-", in the header as in the log.
  EXPECT_EQ(head_header(service.last_head(), "X-Orvane-Download-Id"), "-");
  // The status is checked before any file is created, so a refused request leaves no .part.
  EXPECT_TRUE(names_in(rig.downloads()).empty());

  DownloadService teapot([&](int fd, const std::string&, const std::string&) { answer(fd, 499, "Client Gone", "x"); });
  EXPECT_EQ(error_of(download_url_to_file(teapot.url("/api/orvane/fs/file"), std::nullopt, std::nullopt)),
            "下载请求失败: HTTP 499 <unknown status code>");
}

TEST(Downloads, RefusesEverythingButTheDownloadEndpoints) {
  DownloadRig rig;
  DownloadService service([&](int fd, const std::string&, const std::string&) { answer(fd, 200, "OK", "x"); });
  struct Case {
    std::string url;
    std::string error;
    std::string log;  // the reject line, empty: nothing logged
  };
  // Two stages are covered: a URL that parses but is not on the list is logged as rejected, with
  // its token hidden, while one that does not parse fails earlier and logs nothing.
  const Case kCases[] = {
      {service.url("/api/orvane/fs/files?desktop_token=SECRET"), dt::kNotAllowed,
       "desktop_download_url reject id=- url=" + service.url("/api/orvane/fs/files?desktop_token=%3Credacted%3E")},
      {"http://other.example/api/orvane/fs/file", dt::kNotAllowed,
       "desktop_download_url reject id=- url=http://other.example/api/orvane/fs/file"},
      {"/api/orvane/fs/file", "下载地址无效: relative URL without a base", ""},
      {"http://127.0.0.1:99999/api/orvane/fs/file", "下载地址无效: invalid port number", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    // The log grows from row to row, so only the lines added after this point are compared.
    const size_t before = rig.log_lines().size();
    EXPECT_EQ(error_of(download_url_to_file(c.url, std::nullopt, std::nullopt)), c.error);
    const auto lines = rig.log_lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + before, lines.end()),
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log});
  }
  // The first row names this very server, so the empty list shows that the refusal came before any
  // request.
  EXPECT_TRUE(service.targets().empty());
  EXPECT_EQ(rig.log().find("SECRET"), std::string::npos);
}

TEST(Downloads, EveryRedirectTargetIsCheckedAgain) {
  DownloadRig rig;
  DownloadService elsewhere([&](int fd, const std::string&, const std::string&) { answer(fd, 200, "OK", "bad"); });
  DownloadService service([&](int fd, const std::string& target, const std::string&) {
    // The query picks the redirect, so one server can play every case. The final branch answers
    // with "bad" if an unexpected target is requested.
    if (target.starts_with("/api/orvane/fs/file?to=other-host")) {
      // Same port, another loopback address: not on the list.
      answer(fd, 302, "Found", "",
             "Location: http://127.0.0.2:" + std::to_string(elsewhere.port()) +
                 "/api/orvane/fs/file?desktop_token=SECRET\r\n");
    } else if (target.starts_with("/api/orvane/fs/file?to=other-path")) {
      // The two ".." steps remove fs and orvane, leaving /api/admin. The check has to look at this
      // resolved path and not at the prefix of the header's text.
      answer(fd, 301, "Moved", "", "Location: /api/orvane/fs/../../admin\r\n");
    } else if (target.starts_with("/api/orvane/fs/file?to=archive")) {
      // A relative location is resolved against the request's path: "archive?id=7" replaces the
      // last segment, file, and stays on the list.
      answer(fd, 307, "Temporary Redirect", "", "Location: archive?id=7\r\n");
    } else if (target == "/api/orvane/fs/archive?id=7") {
      answer(fd, 200, "OK", "the archive");
    } else {
      answer(fd, 200, "OK", "bad");
    }
  });

  EXPECT_EQ(error_of(download_url_to_file(service.url("/api/orvane/fs/file?to=other-host"), std::nullopt, "r1")),
            dt::kNotAllowed);
  EXPECT_EQ(error_of(download_url_to_file(service.url("/api/orvane/fs/file?to=other-path"), std::nullopt, "r2")),
            dt::kNotAllowed);
  EXPECT_TRUE(elsewhere.targets().empty());
  // The rejected redirect target is logged, not the URL the caller asked for, under the id of the
  // download and again without the token.
  EXPECT_EQ(rig.log_lines("desktop_download_url reject"),
            (std::vector<std::string>{
                "desktop_download_url reject id=r1 url=http://127.0.0.2:" + std::to_string(elsewhere.port()) +
                    "/api/orvane/fs/file?desktop_token=%3Credacted%3E",
                "desktop_download_url reject id=r2 url=" + service.url("/api/admin"),
            }));

  auto followed = download_url_to_file(service.url("/api/orvane/fs/file?to=archive"), std::nullopt, "r3");
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(read_text(followed->path), "the archive");
  EXPECT_EQ(service.targets().back(), "/api/orvane/fs/archive?id=7");
  // The download id is sent with the redirected request too, not just with the first.
  EXPECT_EQ(head_header(service.last_head(), "X-Orvane-Download-Id"), "r3");
  EXPECT_EQ(rig.log().find("SECRET"), std::string::npos);
}

TEST(Downloads, AConnectionCutMidwayLeavesThePartialFile) {
  DownloadRig rig;
  DownloadService service([&](int fd, const std::string&, const std::string&) {
    // Announces 100000 bytes, sends 5000 and returns, which ends the connection with the body
    // incomplete.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'p'));
  });
  auto saved = download_url_to_file(service.url("/api/orvane/fs/file"), "cut.bin", std::nullopt);
  ASSERT_FALSE(saved);
  // The text after the prefix describes the transfer error and is not fixed here.
  EXPECT_TRUE(saved.error().text().starts_with("读取下载内容失败: ")) << saved.error().text();
  // An incomplete body must not appear under the final name. The .part stays, holding every byte
  // that arrived.
  EXPECT_EQ(names_in(rig.downloads()), std::vector<std::string>{"cut.bin.part"});
  EXPECT_EQ(fs::file_size(rig.downloads() / "cut.bin.part"), 5000u);
}

TEST(Downloads, DownloadsOfOneNameAtOnceNeverShareOrReplaceAFile) {
  DownloadRig rig;
  // Already holds the name all downloads will ask for, so each of them needs a number.
  write_text(rig.downloads() / "file", "the user's own");
  constexpr int kDownloads = 6;
  // The count has to equal the number of requests: with one fewer arriving, the handlers would
  // wait forever.
  std::latch all_asked(kDownloads);
  DownloadService service([&](int fd, const std::string& target, const std::string&) {
    all_asked.count_down();
    all_asked.wait();  // every download has its temporary name to pick before any finishes
    // Each body starts with the request's own number: a target ending in "n=3" gives "3" and then
    // the dots. Mixed or swapped files can be recognised by it.
    const std::string body = target.substr(target.find("n=") + 2) + std::string(200000, '.');
    answer(fd, 200, "OK", body);
  });
  std::vector<std::future<std::expected<SavedFile, DesktopError>>> downloads;
  for (int i = 0; i < kDownloads; ++i) {
    // The async policy is needed. Deferred calls would run one after another in get(), and the
    // first would wait at the latch for the others. The index is captured by value because the
    // loop goes on changing it.
    downloads.push_back(std::async(std::launch::async, [&, i] {
      return download_url_to_file(service.url("/api/orvane/fs/file?n=" + std::to_string(i)), std::nullopt,
                                  std::nullopt);
    }));
  }
  std::set<std::string> paths;
  for (int i = 0; i < kDownloads; ++i) {
    auto saved = downloads[i].get();
    ASSERT_TRUE(saved) << saved.error().text();
    // The path returned to a download must hold that download's own body, complete.
    EXPECT_EQ(read_text(saved->path), std::to_string(i) + std::string(200000, '.'));
    paths.insert(saved->path);
  }
  // The set drops duplicates, so its size shows that no two downloads were given the same path.
  EXPECT_EQ(paths.size(), static_cast<size_t>(kDownloads));
  EXPECT_EQ(read_text(rig.downloads() / "file"), "the user's own");
  EXPECT_EQ(names_in(rig.downloads()).size(), static_cast<size_t>(kDownloads + 1));  // no .part left
}

TEST(Downloads, AStalledServerEndsByTimeOutStopOrShutdown) {
  DownloadRig rig;
  DownloadService service([&](int fd, const std::string&, const std::string&) {
    // Sends the head and ten bytes of an announced million, so the client is left waiting for the
    // body.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nsome bytes");
    // The loop below looks at the connection every 20 ms without blocking and ends when the client
    // closes it or the server is stopping, so the handler does not hold up the end of the test.
    char buf[256];
    while (!service.stopping() && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) != 0) std::this_thread::sleep_for(20ms);
  });
  const std::string url = service.url("/api/orvane/fs/file");

  // The head must still arrive within the time-out, on a loaded machine too:
  // only the body stalls.
  auto started = std::chrono::steady_clock::now();
  DownloadOptions short_timeout;
  short_timeout.timeout = 5s;
  auto timed_out = download_url_to_file(url, "t.bin", std::nullopt, short_timeout);
  EXPECT_TRUE(error_of(timed_out).starts_with("读取下载内容失败: ")) << error_of(timed_out);
  // A loose bound: it shows that the 5 s limit ended the transfer, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);

  // The stop comes once the head is in and the body is being written: the
  // part file exists from the head on.
  std::stop_source stop;
  DownloadOptions stoppable;
  stoppable.stop = stop.get_token();
  // The download blocks this thread, so the stop has to come from another one.
  auto stopper = std::async(std::launch::async, [&] {
    // The result is not checked: if the part file fails to appear, the stop is still requested and
    // the download can end.
    testing::wait_until([&] { return fs::exists(rig.downloads() / "s.bin.part"); });
    stop.request_stop();
    // The time is taken at the request to stop, so the 3 s bound below measures the reaction alone
    // and not the wait for the part file.
    return std::chrono::steady_clock::now();
  });
  auto stopped = download_url_to_file(url, "s.bin", std::nullopt, stoppable);
  const auto stop_asked = stopper.get();
  EXPECT_EQ(error_of(stopped), "读取下载内容失败: transfer stopped");
  EXPECT_LT(std::chrono::steady_clock::now() - stop_asked, 3s);

  // Through the command: program shutdown ends the download and answers it.
  auto reply = std::async(std::launch::async, [&] { return rig.command({{"url", url}, {"filename", "c.bin"}}); });
  // Shutdown must meet a download in progress, so the test waits until its part file is there.
  EXPECT_TRUE(testing::wait_until([&] { return fs::exists(rig.downloads() / "c.bin.part"); }));
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.program().shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  // get() would block without limit on an unanswered command, so readiness is checked first.
  ASSERT_EQ(reply.wait_for(1s), std::future_status::ready);
  EXPECT_FALSE(reply.get());
  // All three ways of ending leave the .part in place and no file under a final name.
  EXPECT_EQ(names_in(rig.downloads()), (std::vector<std::string>{"c.bin.part", "s.bin.part", "t.bin.part"}));
}

TEST(Downloads, ADownloadIdCannotAddHeaderLines) {
  DownloadRig rig;
  DownloadService service([&](int fd, const std::string&, const std::string&) { answer(fd, 200, "OK", "x"); });
  ASSERT_TRUE(download_url_to_file(service.url("/api/orvane/fs/file"), std::nullopt, "a\r\nX-Evil: 1"));
  EXPECT_EQ(head_header(service.last_head(), "X-Evil"), "");
  // The carriage return and the line feed each become an underscore, so "X-Evil: 1" stays part of
  // the id's value and starts no header of its own.
  EXPECT_EQ(head_header(service.last_head(), "X-Orvane-Download-Id"), "a__X-Evil: 1");
}

TEST(Downloads, FolderAndFileFailuresAreReportedAndLogged) {
  DownloadRig rig;
  DownloadService service([&](int fd, const std::string&, const std::string&) {
    // 200 KiB, well above the 64 KiB file limit set further down, so that write fails partway.
    answer(fd, 200, "OK", std::string(200 * 1024, 'w'));
  });
  const std::string url = service.url("/api/orvane/fs/file");

  {
    // No home folder at all (the app data folder stays in the test's HOME).
    ScopedEnv data("XDG_DATA_HOME", (rig.home().path() / ".local/share").string());
    // Set within this block, so HOME is back for the cases that follow.
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(error_of(download_url_to_file(url, std::nullopt, std::nullopt)), dt::kNoDownloadDir);
  }

  // The download folder is a file.
  write_text(rig.downloads(), "not a folder");
  auto blocked = download_url_to_file(url, std::nullopt, "m1");
  EXPECT_TRUE(error_of(blocked).starts_with("创建下载目录失败: " + rig.downloads().string() + ": "))
      << error_of(blocked);
  EXPECT_EQ(rig.log_lines("desktop_download_url mkdir_error").size(), 1u);
  // Clears the name so the next download can create the folder there.
  fs::remove(rig.downloads());

  // The disk fills up midway (a file size limit stands in for it).
  struct sigaction ignore{}, old{};
  // By default this signal ends the process. Ignored, it lets the write fail with an error that
  // the download can report.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Only the soft limit is lowered; with the hard limit unchanged, the process may raise it again.
  // The limit covers the whole process, so it is put back right after the download and before any
  // check.
  rlimit small = saved;
  small.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto full = download_url_to_file(url, "full.bin", "w1");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  EXPECT_EQ(error_of(full), "写入下载临时文件失败: File too large (os error 27)");
  const auto write_errors = rig.log_lines("desktop_download_url write_error");
  ASSERT_EQ(write_errors.size(), 1u);
  // Compared up to "bytes=", leaving open how much had been written when the limit was hit.
  EXPECT_TRUE(write_errors[0].starts_with("desktop_download_url write_error id=w1 part=" +
                                          (rig.downloads() / "full.bin.part").string() + " bytes="));
  // A failed write keeps its .part, as a broken connection does.
  EXPECT_TRUE(fs::exists(rig.downloads() / "full.bin.part"));
}

// ---- Webview downloads ------------------------------------------------------------

TEST(WebviewDownloads, LandInTheDownloadFolderUnderFreeNames) {
  DownloadRig rig;
  const std::string url = "http://127.0.0.1:4100/export/report.pdf?desktop_token=SECRET";
  // The destination proposed here lies outside the download folder. It is logged, and the returned
  // path replaces it.
  auto first = webview_download_requested(url, "report.pdf", "/tmp/elsewhere/report.pdf");
  // Nothing has been written by the webview at this point, so the request itself must have
  // reserved report.pdf.
  auto second = webview_download_requested(url, "report.pdf", "");
  // With no suggested name the URL's last segment is used, and the trailing slash does not make
  // that segment empty.
  auto from_url = webview_download_requested("http://127.0.0.1:4100/a/data.csv/", "", "");
  auto sanitized = webview_download_requested("blob:http://127.0.0.1:4100/uuid", "a:b?.txt", "");
  auto broken_off = webview_download_requested(url, "cut.bin", "");
  ASSERT_TRUE(first && second && from_url && sanitized && broken_off);
  EXPECT_EQ(*first, rig.downloads() / "report.pdf");
  EXPECT_EQ(*second, rig.downloads() / "report-1.pdf");  // the first one's name is taken already
  EXPECT_EQ(*from_url, rig.downloads() / "data.csv");
  EXPECT_EQ(*sanitized, rig.downloads() / "a_b_.txt");

  // A failed download takes its file away, empty or with the part the
  // webview wrote before the connection ended; a finished one keeps it.
  write_text(*broken_off, "the first half of the body");
  // This one is still empty, while cut.bin already has content; both are removed on failure.
  webview_download_finished(url, *second, false);
  webview_download_finished(url, *broken_off, false);
  webview_download_finished(url, *first, true);
  EXPECT_FALSE(fs::exists(*second));
  EXPECT_FALSE(fs::exists(*broken_off));
  // The test did not write this file: the request created it, and a successful finish leaves it in
  // place.
  EXPECT_TRUE(fs::exists(*first));
  // A path it did not make is never removed.
  write_text(rig.downloads() / "mine.txt", "");
  webview_download_finished(url, rig.downloads() / "mine.txt", false);
  EXPECT_TRUE(fs::exists(rig.downloads() / "mine.txt"));

  const auto lines = rig.log_lines("remote download");
  // The checks below index the first three lines, so the test stops here if there are fewer.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "remote download requested url=http://127.0.0.1:4100/export/report.pdf?desktop_token=%3Credacted%3E "
                      "destination=/tmp/elsewhere/report.pdf");
  EXPECT_EQ(lines[1], "remote download destination override " + first->string());
  // An empty proposed destination is logged as "-".
  EXPECT_EQ(lines[2], "remote download requested url=http://127.0.0.1:4100/export/report.pdf?desktop_token=%3Credacted%3E "
                      "destination=-");
  EXPECT_NE(rig.log().find("remote download finished url=http://127.0.0.1:4100/export/report.pdf?desktop_token=%3Credacted%3E path=" +
                           first->string() + " success=true"),
            std::string::npos);
  EXPECT_EQ(rig.log().find("SECRET"), std::string::npos);
}

TEST(WebviewDownloads, ThoseStillRunningWhenTheProgramEndsLeaveNoFile) {
  DownloadRig rig;
  const std::string url = "http://127.0.0.1:4100/export/";
  auto done = webview_download_requested(url, "done.bin", "");
  auto running = webview_download_requested(url, "running.bin", "");
  auto empty = webview_download_requested(url, "empty.bin", "");
  ASSERT_TRUE(done && running && empty);
  write_text(*done, "the whole body");
  // Once finished, a download is no longer among those that the end of the program cleans up.
  webview_download_finished(url, *done, true);
  write_text(*running, "the first half of the body");
  // The webview's own file of the body so far, which its process, ended
  // with the program, leaves behind.
  const fs::path running_part = fs::path(*running).concat(kWebviewPartSuffix);
  // The name is the whole file name with the suffix appended, extension included, and it lies
  // beside the final file.
  write_text(running_part, "the first half of the body");
  write_text(rig.downloads() / "mine.txt", "");
  // Carries the same suffix but belongs to no requested download, so a cleanup that went by suffix
  // alone would wrongly take it.
  write_text(rig.downloads() / (std::string("mine.txt") + kWebviewPartSuffix), "");

  // Takes away the files of every download requested but not reported finished, together with
  // their partial files beside them.
  webview_downloads_end_unfinished();
  EXPECT_TRUE(fs::exists(*done));
  EXPECT_FALSE(fs::exists(*running));
  EXPECT_FALSE(fs::exists(running_part));
  EXPECT_TRUE(fs::exists(rig.downloads() / (std::string("mine.txt") + kWebviewPartSuffix)));
  // The reserved name goes too, even though the webview wrote nothing to it.
  EXPECT_FALSE(fs::exists(*empty));
  EXPECT_TRUE(fs::exists(rig.downloads() / "mine.txt"));
  // A report that comes after the end finds nothing of its own to remove.
  write_text(*running, "a file the user put there since");
  // The path is the one handed out earlier, but the end has already dropped it from the record, so
  // a late failure report must leave the new file alone.
  webview_download_finished(url, *running, false);
  EXPECT_TRUE(fs::exists(*running));
}

}  // namespace
}  // namespace orvane::launch
