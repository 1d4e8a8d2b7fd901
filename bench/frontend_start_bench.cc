// Start-up of the real program's front end beside a minimal WebKitGTK
// program, and the size of the front end's scripts. Prints figures and
// ratios against goals; asserts nothing.
//
//   frontend_start_bench [ITERATIONS [ORVANE_DEV [DIST]]]     (9, the build's own, frontend/dist)
//
// Each run starts a program with a HOME of its own (a new temporary folder)
// and times, from the start of the process:
//   - orvane-dev: the "frontend ready: " line in desktop.log (written by the
//     page-diagnostics script once the main page is there), and the front
//     end's own "frontend react-mounted: " line (its first mount, the home
//     view on screen);
//   - frontend_start_minimal: the one script message its page posts.
// Both are compared with the minimal program's time. Each run then lasts
// until 6 s after the start, when the memory of the program with all the
// processes it started (the sum of their PSS) is read.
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
#include "manifest/front_end_check.h"
#include "platform/paint_mode.h"
#include "process_memory.h"
#include "util/env.h"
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
// Memory is read this long after the start: the first screen is up and the
// start-up calls have settled, in both programs.
constexpr auto kMemoryAt = 6s;
constexpr double kGoalReadyRatio = 1.15;
constexpr double kGoalMountedRatio = 1.3;
constexpr double kGoalMemoryRatio = 1.2;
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
  pid_t pid() const { return pid_; }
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
  double pss_mib = 0;
};

struct MinimalRun {
  double ready_ms = 0;
  double pss_mib = 0;
};

// The memory of the program's process tree at kMemoryAt after its start;
// nothing when the program ended before.
std::optional<double> pss_mib_at_mark(Started& p) {
  std::this_thread::sleep_until(p.start() + kMemoryAt);
  if (!p.running()) return std::nullopt;
  const auto kib = orvane::bench::process_tree_pss_kib(p.pid());
  if (!kib) return std::nullopt;
  return static_cast<double>(*kib) / 1024.0;
}

// orvane-dev until desktop.log holds both lines, then its memory; nothing
// when it ends or times out first.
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
  const auto pss = pss_mib_at_mark(p);
  if (!pss) {
    std::fprintf(stderr, "orvane-dev ended before its memory was read\n");
    return std::nullopt;
  }
  return ProgramRun{*ready, *mounted, *pss};
}

// The minimal program until it prints "ready", then its memory.
std::optional<MinimalRun> run_minimal(const std::string& binary) {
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
  const double ready = ms_since(p.start());
  const auto pss = pss_mib_at_mark(p);
  if (!pss) {
    std::fprintf(stderr, "the minimal program ended before its memory was read\n");
    return std::nullopt;
  }
  return MinimalRun{ready, *pss};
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

struct ScriptSizes {
  size_t files = 0, raw = 0, br = 0, gz = 0;
  void add(std::span<const uint8_t> bytes) {
    ++files;
    raw += bytes.size();
    br += orvane::brotli_compress(bytes).size();
    gz += gzip_compress(bytes).size();
  }
  void print(const char* what) const {
    std::printf("%s (%zu file%s): raw %.1f KiB, brotli %.1f KiB, gzip %.1f KiB\n", what, files, files == 1 ? "" : "s",
                kib(raw), kib(br), kib(gz));
  }
};

// All scripts, and those the page loads before its first screen (its own
// scripts and preloaded modules; the views' chunks come later). Each file
// is sent on its own: the sum of the parts, each compressed apart.
void report_bundle(const fs::path& dist) {
  std::vector<fs::path> scripts;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dist / "assets", ec)) {
    if (entry.path().extension() == ".js") scripts.push_back(entry.path());
  }
  const auto page = orvane::read_whole_file(dist / "index.html");
  if (ec || scripts.empty() || !page) {
    std::printf("scripts: no %s/index.html or %s/assets/*.js\n", dist.c_str(), dist.c_str());
    return;
  }
  const auto loads = orvane::front_end_page_loads(*page);
  std::vector<std::string> first;
  for (const auto* list : {&loads.scripts, &loads.module_preloads}) {
    for (const auto& reference : *list) first.push_back(orvane::front_end_key_of_reference(reference));
  }
  std::sort(scripts.begin(), scripts.end());
  ScriptSizes all, first_screen;
  for (const auto& path : scripts) {
    auto text = orvane::read_whole_file(path);
    if (!text) {
      std::printf("scripts: cannot read %s: %s\n", path.c_str(), std::strerror(text.error()));
      return;
    }
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()), text->size());
    const std::string key = "/" + fs::relative(path, dist).generic_string();
    all.add(bytes);
    const bool at_first = std::ranges::find(first, key) != first.end();
    if (at_first) first_screen.add(bytes);
    std::printf("  %s  %zu bytes%s\n", path.filename().c_str(), bytes.size(), at_first ? "  (first screen)" : "");
  }
  first_screen.print("scripts of the first screen");
  all.print("all scripts");
  const double worst = kib(std::max(all.br, all.gz));
  std::printf("  [goal < %.0f KiB compressed in all: %s]\n", kGoalCompressedKiB,
              worst < kGoalCompressedKiB ? "met" : "NOT met");
}

// How both programs paint here: each makes the program's own choice at its
// start, from the same environment.
void report_paint_mode() {
  namespace platform = orvane::platform;
  const auto chosen = orvane::env_value(platform::kCpuPaintingEnv);
  if (chosen) {
    std::printf("painting, both programs: %s=%s as set\n", platform::kCpuPaintingEnv, std::string(*chosen).c_str());
  } else if (platform::wants_cpu_painting(chosen, orvane::env_value(platform::kSoftwareGlEnv), "/dev/dri")) {
    std::printf("painting, both programs: on the CPU (GL would be software here)\n");
  } else {
    std::printf("painting, both programs: WebKit's default (GL)\n");
  }
}

void print_ratio(const char* what, double value, const char* unit, double base, double goal) {
  const double ratio = value / base;
  std::printf("  %-46s %7.0f %s  %.2fx  [goal <= %.2fx: %s]\n", what, value, unit, ratio, goal,
              ratio <= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string program = argc > 2 ? argv[2] : ORVANE_DEV_BINARY;
  const fs::path dist = argc > 3 ? fs::path(argv[3]) : fs::path(ORVANE_FRONTEND_DIST_DIR);
  const std::string minimal = ORVANE_MINIMAL_WEBVIEW;

  std::printf("frontend start: %s\n", program.c_str());
  report_bundle(dist);
  report_paint_mode();
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::fprintf(stderr, "no display: run bench/frontend_start_bench.sh (Xvfb)\n");
    return 1;
  }

  // Warm-up of each: the page cache, and a check that both work at all.
  if (!run_minimal(minimal) || !run_program(program)) {
    std::fprintf(stderr, "a warm-up run failed\n");
    return 1;
  }
  std::vector<double> minimal_ms, minimal_mib, ready_ms, mounted_ms, program_mib;
  for (int i = 0; i < iterations; ++i) {
    const auto m = run_minimal(minimal);
    const auto p = run_program(program);
    if (!m || !p) {
      std::fprintf(stderr, "run %d failed\n", i + 1);
      return 1;
    }
    minimal_ms.push_back(m->ready_ms);
    minimal_mib.push_back(m->pss_mib);
    ready_ms.push_back(p->ready_ms);
    mounted_ms.push_back(p->mounted_ms);
    program_mib.push_back(p->pss_mib);
    std::printf("  run %d: minimal %.0f ms %.1f MiB; orvane-dev ready %.0f ms, react-mounted %.0f ms, %.1f MiB\n", i + 1,
                m->ready_ms, m->pss_mib, p->ready_ms, p->mounted_ms, p->pss_mib);
    std::fflush(stdout);
  }
  using orvane::bench::median_of;
  const double base = median_of(minimal_ms);
  const double base_mib = median_of(minimal_mib);
  std::printf("median of %d runs (process start to ...):\n", iterations);
  std::printf("  %-46s %7.0f ms\n", "minimal WebKitGTK program, its page's message", base);
  print_ratio("orvane-dev \"frontend ready\" line", median_of(ready_ms), "ms", base, kGoalReadyRatio);
  print_ratio("orvane-dev \"frontend react-mounted\" line", median_of(mounted_ms), "ms", base, kGoalMountedRatio);
  std::printf("median memory, PSS of the process tree %lld s after start:\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kMemoryAt).count()));
  std::printf("  %-46s %7.0f MiB\n", "minimal WebKitGTK program", base_mib);
  print_ratio("orvane-dev", median_of(program_mib), "MiB", base_mib, kGoalMemoryRatio);
  return 0;
}
