// Start-up of the real program's front end beside a minimal WebKitGTK
// program, and the size of the front end's script bundle. Prints figures and
// ratios; asserts nothing.
//
//   frontend_start_bench [ITERATIONS [ORVANE_DEV [DIST]]]     (7, the build's own, frontend/dist)
//
// Each run starts a program with a HOME of its own (a new temporary folder)
// and times, from the start of the process:
//   - orvane-dev: the "frontend ready: " line in desktop.log (written by the
//     page-diagnostics script once the main page is there), and the front
//     end's own "frontend react-mounted: " line (its first mount);
//   - frontend_start_minimal: the one script message its page posts.
// The runs alternate between the two programs, after one warm-up run of
// each, so that load on the machine falls on both alike. Needs a display:
// bench/frontend_start_bench.sh runs it under Xvfb with a private D-Bus
// session and keyring, as the end-to-end tests do.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "manifest/brotli_codec.h"
#include "util/file_read.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr char kAppData[] = ".local/share/com.kelvasori.orvanedev/desktop.log";
constexpr char kReadyLine[] = " frontend ready: ";
constexpr char kMountedLine[] = " frontend react-mounted: ";
constexpr auto kRunTimeout = 90s;
constexpr auto kPollEvery = 2ms;
constexpr double kGoalRatio = 1.3;
constexpr double kGoalCompressedKiB = 400;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A process of the bench's own, in a process group of its own (WebKit's
// helper processes join it), with HOME set to a new temporary folder.
// Destruction ends the group and removes the folder.
class Started {
 public:
  explicit Started(const std::vector<std::string>& argv) {
    char tmpl[] = "/tmp/orvane-start-bench.XXXXXX";
    if (const char* made = ::mkdtemp(tmpl)) home_ = made;
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view kv(*e);
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_DATA_HOME=") || kv.starts_with("XDG_CONFIG_HOME=") ||
          kv.starts_with("XDG_CACHE_HOME=") || kv.starts_with("XDG_STATE_HOME=")) {
        continue;
      }
      env_strings.emplace_back(kv);
    }
    env_strings.push_back("HOME=" + home_.string());
    std::vector<char*> env;
    for (auto& s : env_strings) env.push_back(s.data());
    env.push_back(nullptr);

    int fds[2];
    if (home_.empty() || ::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    start_ = Clock::now();
    if (::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), env.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(fds[1]);
    out_ = fds[0];
  }

  ~Started() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      if (!reaped_ && !wait_exit(10s)) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      // The helper processes end once the program's sockets close.
      const auto deadline = Clock::now() + 10s;
      while (::kill(-pid_, 0) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
      ::kill(-pid_, SIGKILL);
    }
    if (out_ >= 0) ::close(out_);
    std::error_code ignored;
    if (!home_.empty()) fs::remove_all(home_, ignored);
  }

  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool ok() const { return pid_ > 0; }
  bool running() {
    if (reaped_) return false;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
  }
  Clock::time_point start() const { return start_; }
  const fs::path& home() const { return home_; }
  int out() const { return out_; }

 private:
  bool wait_exit(std::chrono::milliseconds bound) {
    const auto deadline = Clock::now() + bound;
    while (Clock::now() < deadline) {
      if (!running()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path home_;
  pid_t pid_ = 0;
  bool reaped_ = false;
  int out_ = -1;
  Clock::time_point start_;
};

struct ProgramRun {
  double ready_ms = 0;
  double mounted_ms = 0;
};

// orvane-dev until desktop.log holds both lines; nothing when it ends or
// times out first.
std::optional<ProgramRun> run_program(const std::string& binary) {
  Started p({binary});
  if (!p.ok()) return std::nullopt;
  const fs::path log = p.home() / kAppData;
  std::optional<double> ready, mounted;
  while (!ready || !mounted) {
    if (auto text = orvane::read_whole_file(log)) {
      if (!ready && text->find(kReadyLine) != std::string::npos) ready = ms_since(p.start());
      if (!mounted && text->find(kMountedLine) != std::string::npos) mounted = ms_since(p.start());
    }
    if (ready && mounted) break;
    if (!p.running() || Clock::now() - p.start() > kRunTimeout) {
      std::fprintf(stderr, "orvane-dev run failed: ready=%s mounted=%s\n", ready ? "seen" : "missing",
                   mounted ? "seen" : "missing");
      return std::nullopt;
    }
    std::this_thread::sleep_for(kPollEvery);
  }
  return ProgramRun{*ready, *mounted};
}

// The minimal program until it prints "ready".
std::optional<double> run_minimal(const std::string& binary) {
  Started p({binary});
  if (!p.ok()) return std::nullopt;
  std::string out;
  while (out.find("ready\n") == std::string::npos) {
    pollfd pfd{p.out(), POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kRunTimeout - (Clock::now() - p.start()));
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buf[64];
    const ssize_t n = ::read(p.out(), buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
  return ms_since(p.start());
}

std::vector<uint8_t> gzip_compress(std::span<const uint8_t> plain) {
  z_stream z{};
  // 15 + 16: a gzip wrapper, as a server sends it.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::vector<uint8_t> out(deflateBound(&z, plain.size()) + 32);
  z.next_in = const_cast<Bytef*>(plain.data());
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::vector<uint8_t>{};
}

double kib(size_t bytes) { return static_cast<double>(bytes) / 1024.0; }

void report_bundle(const fs::path& dist) {
  std::vector<fs::path> scripts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dist / "assets", ec)) {
    if (entry.path().extension() == ".js") scripts.push_back(entry.path());
  }
  if (ec || scripts.empty()) {
    std::printf("script bundle: no %s/assets/*.js\n", dist.c_str());
    return;
  }
  std::sort(scripts.begin(), scripts.end());
  // Each file is sent on its own: the sum of the parts, each compressed apart.
  size_t raw = 0, br = 0, gz = 0;
  for (const auto& path : scripts) {
    auto text = orvane::read_whole_file(path);
    if (!text) {
      std::printf("script bundle: cannot read %s: %s\n", path.c_str(), std::strerror(text.error()));
      return;
    }
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
    raw += bytes.size();
    br += orvane::brotli_compress(bytes).size();
    gz += gzip_compress(bytes).size();
    std::printf("  %s  %zu bytes\n", path.filename().c_str(), bytes.size());
  }
  const double worst = kib(std::max(br, gz));
  std::printf("script bundle (%zu file%s): raw %.1f KiB, brotli %.1f KiB, gzip %.1f KiB  [goal < %.0f KiB compressed: %s]\n",
              scripts.size(), scripts.size() == 1 ? "" : "s", kib(raw), kib(br), kib(gz), kGoalCompressedKiB,
              worst < kGoalCompressedKiB ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string program = argc > 2 ? argv[2] : ORVANE_DEV_BINARY;
  const fs::path dist = argc > 3 ? fs::path(argv[3]) : fs::path(ORVANE_FRONTEND_DIST_DIR);
  const std::string minimal = ORVANE_MINIMAL_WEBVIEW;

  std::printf("frontend start: %s\n", program.c_str());
  report_bundle(dist);
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr, "no display: run bench/frontend_start_bench.sh (Xvfb)\n");
    return 1;
  }

  // Warm-up of each: the page cache, and a check that both work at all.
  if (!run_minimal(minimal) || !run_program(program)) {
    std::fprintf(stderr, "a warm-up run failed\n");
    return 1;
  }
  std::vector<double> minimal_ms, ready_ms, mounted_ms;
  for (int i = 0; i < iterations; ++i) {
    const auto m = run_minimal(minimal);
    const auto p = run_program(program);
    if (!m || !p) {
      std::fprintf(stderr, "run %d failed\n", i + 1);
      return 1;
    }
    minimal_ms.push_back(*m);
    ready_ms.push_back(p->ready_ms);
    mounted_ms.push_back(p->mounted_ms);
    std::printf("  run %d: minimal %.0f ms, ready %.0f ms, react-mounted %.0f ms\n", i + 1, *m, p->ready_ms,
                p->mounted_ms);
    std::fflush(stdout);
  }
  const double base = orvane::bench::median_of(minimal_ms);
  const double ready = orvane::bench::median_of(ready_ms);
  const double mounted = orvane::bench::median_of(mounted_ms);
  std::printf("median of %d runs (process start to ...):\n", iterations);
  std::printf("  minimal WebKitGTK program, its page's message  %7.0f ms\n", base);
  std::printf("  orvane-dev \"frontend ready\" line               %7.0f ms  %.2fx  [goal <= %.1fx: %s]\n", ready,
              ready / base, kGoalRatio, ready / base <= kGoalRatio ? "met" : "NOT met");
  std::printf("  orvane-dev \"frontend react-mounted\" line       %7.0f ms  %.2fx\n", mounted, mounted / base);
  return 0;
}
