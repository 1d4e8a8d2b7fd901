// Thumbnails against the private test sshd. Stub tools stand in for magick,
// convert, python3 and ffmpeg on the account's PATH (through its ~/.bashrc,
// which bash reads for commands sent over SSH), and for the service's Python
// under the install root. The stubs act only on this test's files and hand
// every other call to the real tool. One real JPEG goes through Pillow where
// the machine has it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "remote_fs/thumbnail.h"
#include "remote_fs/transfer_texts.h"
#include "ssh/tcp_relay.h"
#include "support/file_text.h"
#include "support/wait_until.h"
#include "transfer_fixture.h"
#include "util/base64.h"

namespace orvane::remote_fs {
namespace {

using namespace std::chrono_literals;
using orvane::testing::RemoteDir;
using orvane::testing::TempHome;
namespace fs = std::filesystem;

// The account is shared with every other SSH test running at the same time:
// a stub folder goes on the PATH only for a command that names the remote
// folder of the test that made it (its "marker" file), so other tests' shells
// keep the account's own PATH.
constexpr char kBashrcLine[] =
    "for d in \"$HOME\"/.orvane-thumb-stubs-*; do m=; read -r m 2>/dev/null < \"$d/marker\"; "
    "case \"$m\" in ?*) case \"$BASH_EXECUTION_STRING\" in *\"$m\"*) PATH=\"$d:$PATH\" ;; esac ;; esac; "
    "done; unset d m  # orvane thumbnail tests";

// One stub for every tool: logs its name (for the pictures named slow, drip
// and huge also in a log of that picture's own), then acts by the file it was
// given. The slow stub stays silent, and the drip stub writes twice a second,
// until the test makes the file slow-go or drip-go beside the log; each gives
// up after some minutes, so that no stub outlives a test that ended early.
std::string stub_text(const fs::path& log, const std::string& marker) {
  const std::string dir = log.parent_path().string();
  return "#!/bin/sh\n"
         "name=$(basename \"$0\")\n"
         "case \"$*\" in *'" + marker + "'*) ;; *) PATH=\"${PATH#*:}\"; exec \"$name\" \"$@\" ;; esac\n"
         "printf '%s\\n' \"$name\" >> '" + log.string() + "'\n"
         "for w in slow drip huge; do\n"
         "  case \"$*\" in *\"$w\"*) printf '%s\\n' \"$name\" >> '" + log.string() + "-'\"$w\" ;; esac\n"
         "done\n"
         "case \"$*\" in *real*) [ \"$name\" = python3 ] && { PATH=\"${PATH#*:}\"; exec python3 \"$@\"; }; exit 1 ;; esac\n"
         "case \"$name\" in\n"
         "  magick|ffmpeg|python3) exit 1 ;;\n"
         "  convert) echo 'convert: no decode delegate'; exit 0 ;;\n"
         "esac\n"
         "case \"$*\" in\n"
         "  *noimg*) exit 1 ;;\n"
         "  *slow*) i=0; while [ ! -e '" + dir + "/slow-go' ] && [ $i -lt 3000 ]; do sleep 0.1; i=$((i+1)); done ;;\n"
         "  *sleepy*) sleep 10 ;;\n"
         "  *drip*) printf '\\377\\330\\377'; i=0\n"
         "    while [ ! -e '" + dir + "/drip-go' ] && [ $i -lt 600 ]; do sleep 0.5; printf x; i=$((i+1)); done\n"
         "    echo $i > '" + dir + "/drip-count'; exit 0 ;;\n"
         "  *huge*) printf '\\377\\330\\377'; head -c 3000000 /dev/zero; exit 0 ;;\n"
         "esac\n"
         "printf '\\377\\330\\377'\n"
         "for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n";
}

class Thumbnails : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    env_ = orvane::testing::load_sshd_env();
    if (!env_) return;
    const fs::path home = env_->get("SSH_TEST_HOME");
    stubs_ = home / (".orvane-thumb-stubs-" + std::to_string(::getpid()));
    // bash reads ~/.bashrc for a command sent over SSH; the line goes first,
    // before the usual return of non-interactive shells.
    // Test processes of this suite start at the same time: the line is added
    // under a lock and renamed in, so it is there once and nothing is lost.
    const fs::path bashrc = home / ".bashrc";
    const int lock = ::open((home / ".orvane-thumb-bashrc.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ::flock(lock, LOCK_EX);
    const std::string old = orvane::testing::read_file(bashrc);
    if (old.find(kBashrcLine) == std::string::npos) {
      const fs::path temp = home / (".bashrc.orvane-" + std::to_string(::getpid()));
      std::ofstream(temp, std::ios::binary) << kBashrcLine << "\n" << old;
      (void)!std::system(("chown '" + env_->user() + "' '" + temp.string() + "'").c_str());
      fs::rename(temp, bashrc);
    }
    ::close(lock);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    if (env_) fs::remove_all(stubs_, ec);
    env_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    remote_ = std::make_unique<RemoteDir>(*env_);
    log_ = remote_->local() / "calls";
    fs::create_directories(stubs_);
    for (const char* tool : {"magick", "convert", "python3", "ffmpeg"}) write_stub(stubs_ / tool);
    orvane::testing::write_file(stubs_ / "marker", remote_->local().filename().string() + "\n");
    write_stub(remote_->local() / "inst" / "venv" / "bin" / "python");
    (void)!std::system(("chown -R '" + env_->user() + "' '" + stubs_.string() + "'").c_str());
    remote_->hand_over();
  }
  void TearDown() override { remote_.reset(); }

  // Other test processes of this suite run at the same time, and every
  // stub folder is on the account's PATH: a stub is written beside its place
  // and renamed in, so a shell never finds it empty or half written.
  void write_stub(const fs::path& p) {
    fs::create_directories(p.parent_path());
    const fs::path temp = p.parent_path() / ("." + p.filename().string() + ".tmp");
    std::ofstream(temp, std::ios::binary) << stub_text(log_, remote_->path() + "/");
    ::chmod(temp.c_str(), 0755);
    fs::rename(temp, p);
  }
  RemoteConfig cfg(std::optional<uint16_t> port = std::nullopt) const {
    auto c = orvane::testing::sshd_config(*env_, std::nullopt, env_->get("SSH_KEY_ED25519"));
    c.install_root = remote_->tilde("inst") + "/";
    if (port) c.port = *port;
    return c;
  }
  std::string calls() const { return orvane::testing::read_file(log_); }
  // The stub's arguments from a thumbnail it made.
  static std::vector<std::string> stub_args(const RemoteFsHead& head) {
    auto bytes = base64_decode(head.bytes_b64).value();
    std::string all(bytes.begin() + 3, bytes.end());
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i] == '\0') {
        out.push_back(all.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  static inline std::optional<orvane::testing::SshdEnv> env_;
  static inline fs::path stubs_;
  TempHome home_;
  std::unique_ptr<RemoteDir> remote_;
  fs::path log_;
};

TEST_F(Thumbnails, CandidatesInOrderAndHostileNamesAsOneArgument) {
  const std::string hostile = "pic 'q' $(touch pwned1) ;`touch pwned2` \"d\" \\ $HOME\nx.jpg";
  remote_->write(hostile, "not really a picture");
  struct Case {
    std::string path;
    uint32_t max_dim;
  };
  const Case kCases[] = {{remote_->tilde(hostile), 10}, {remote_->path(hostile), 100000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    fs::remove(log_);
    auto head = make_remote_thumbnail(cfg(), c.path, c.max_dim, CancelToken{});
    ASSERT_TRUE(head) << head.error().display();
    EXPECT_EQ(calls(), "magick\nconvert\npython\n");
    EXPECT_FALSE(head->truncated);
    auto args = stub_args(*head);
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[0], "-c");
    EXPECT_EQ(args[1], thumbnail_python_script(thumbnail_size_limit(c.max_dim)));
    EXPECT_EQ(args[2], remote_->path(hostile));
    EXPECT_EQ(head->total_size, base64_decode(head->bytes_b64).value().size());
  }
  // A command that ran would have made its file in the shell's folder (the
  // home) or beside the picture. Other test processes change the home at the
  // same time, so it is not walked.
  for (const fs::path& dir : {fs::path(env_->get("SSH_TEST_HOME")), remote_->local()}) {
    for (const char* name : {"pwned1", "pwned2"}) EXPECT_FALSE(fs::exists(dir / name)) << dir / name;
  }
}

TEST_F(Thumbnails, EveryCandidateFailingGivesTheRemoteText) {
  remote_->write("noimg.jpg", "x");
  auto head = make_remote_thumbnail(cfg(), remote_->path("noimg.jpg"), 256, CancelToken{});
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().display(), std::string("远端错误: ") + transfer_texts::kNoThumbnailTool);
  EXPECT_EQ(calls(), "magick\nconvert\npython\npython3\nffmpeg\n");
}

TEST_F(Thumbnails, SilenceAndSizeLimitsFailOnlyTheirCandidate) {
  remote_->write("slow.jpg", "x");
  remote_->write("drip.jpg", "x");
  remote_->write("huge.jpg", "x");
  ThumbnailOptions options;
  // The bound counts a candidate's silence from the server's answer to its
  // command, so each candidate's first word comes only after its remote
  // session, login shell and stub have started: on a loaded machine that
  // takes seconds, for every candidate. The bound is therefore the one a
  // loaded machine's states appear within, and the silent and the dripping
  // stubs run for as long as it asks; the three pictures go at once.
  options.silence_timeout = orvane::testing::kStateBound;
  options.max_output_bytes = 1u << 20;
  auto thumbnail = [&](const std::string& name) {
    return std::async(std::launch::async, [this, name, options] {
      return make_remote_thumbnail(cfg(), remote_->path(name), 256, CancelToken{}, options);
    });
  };
  auto slow = thumbnail("slow.jpg");
  auto drip = thumbnail("drip.jpg");
  auto huge = thumbnail("huge.jpg");
  // However the test ends, the two stubs end, and the calls with them,
  // before the futures above wait for the calls.
  struct LetGo {
    fs::path dir;
    ~LetGo() {
      for (const char* go : {"slow-go", "drip-go"}) orvane::testing::write_file(dir / go, "");
    }
  } let_go{remote_->local()};
  const auto calls_of = [&](const std::string& word) { return orvane::testing::read_file(log_.string() + "-" + word); };

  // Output twice a second keeps a run going for longer than the bound.
  // Three candidates' starts on a loaded machine: each within the bound.
  ASSERT_TRUE(orvane::testing::wait_until([&] { return calls_of("drip").ends_with("python\n"); },
                                          3 * options.silence_timeout))
      << calls_of("drip");
  std::this_thread::sleep_for(options.silence_timeout + 1s);  // the run outlasting the bound is the point
  orvane::testing::write_file(remote_->local() / "drip-go", "");
  auto dripped = drip.get();
  ASSERT_TRUE(dripped) << dripped.error().display() << "; candidates called:\n" << calls_of("drip");
  EXPECT_EQ(calls_of("drip"), "magick\nconvert\npython\n");
  // Every byte the stub wrote, each of its ticks one.
  const std::string ticks = orvane::testing::read_file(remote_->local() / "drip-count");
  ASSERT_FALSE(ticks.empty());
  EXPECT_EQ(dripped->total_size, 3 + std::stoul(ticks));

  // The silent candidate and the one with too much output fail alone: the
  // candidates after them are tried.
  for (auto* call : {&slow, &huge}) {
    // Two candidates' starts, then the silence, then two more.
    ASSERT_EQ(call->wait_for(5 * options.silence_timeout), std::future_status::ready) << "a call never ended";
    auto head = call->get();
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().display(), std::string("远端错误: ") + transfer_texts::kNoThumbnailTool);
  }
  EXPECT_EQ(calls_of("slow"), "magick\nconvert\npython\npython3\nffmpeg\n");
  EXPECT_EQ(calls_of("huge"), "magick\nconvert\npython\npython3\nffmpeg\n");
}

TEST_F(Thumbnails, CancelDuringASilentCandidateAndAStalledLink) {
  remote_->write("sleepy.jpg", "x");
  for (bool stall : {false, true}) {
    SCOPED_TRACE(stall ? "stalled link" : "silent tool");
    orvane::testing::TcpRelay relay(static_cast<uint16_t>(env_->port()));
    CancelToken token;
    fs::remove(log_);
    auto job = std::async(std::launch::async, [&] {
      return make_remote_thumbnail(cfg(relay.port()), remote_->path("sleepy.jpg"), 256, token);
    });
    // Until the service's Python runs (the third candidate).
    for (int i = 0; i < 200 && calls().find("python") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    if (stall) relay.freeze();
    std::this_thread::sleep_for(200ms);
    token.cancel();
    ASSERT_EQ(job.wait_for(10s), std::future_status::ready);
    auto r = job.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "操作已取消");
  }
}

TEST_F(Thumbnails, ARealJpegThroughPillow) {
  // scripts/setup.sh installs Pillow: without it a set-up step is missing.
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null"), 0)
      << "the Debian package python3-pil is not installed: run scripts/setup.sh";
  const fs::path picture = remote_->local() / "real.png";
  ASSERT_EQ(std::system(("/usr/bin/python3 -c \"from PIL import Image; Image.new('RGB', (300, 200), (200, 30, 30))"
                         ".save('" + picture.string() + "')\"").c_str()),
            0);
  remote_->hand_over();
  RemoteConfig c = cfg();
  c.install_root = "/nonexistent-root";
  auto head = make_remote_thumbnail(c, remote_->path("real.png"), 100, CancelToken{});
  ASSERT_TRUE(head) << head.error().display();
  EXPECT_EQ(calls(), "magick\nconvert\npython3\n");
  const auto bytes = base64_decode(head->bytes_b64).value();
  const fs::path out = home_.path() / "thumb.jpg";
  std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const std::string probe = "/usr/bin/python3 -c \"from PIL import Image; im = Image.open('" + out.string() +
                            "'); import sys; sys.exit(0 if (im.format, im.size) == ('JPEG', (100, 67)) else 1)\"";
  EXPECT_EQ(std::system(probe.c_str()), 0);
}

}  // namespace
}  // namespace orvane::remote_fs
