// Figures of the team space on a throw-away HOME; prints medians, asserts
// nothing.
//
//   1. team_space_snapshot_local and team_space_push_snapshot_to_remote over
//      1,000 skills (4 KiB each) and 100 installed items: time, body size and
//      the process's peak memory after each.
//   2. team_space_list_local over the same 1,000 skills.
//   3. team_space_install_team_bundle of a bundle of 1,024 members, close to
//      the 4 MiB limit.
//
//   team_space_bench [ITERATIONS]    (7)
//
// The push goes to a loopback HTTP server of the tests
// (tests/support/loopback_http_server.h) that answers 200.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.h"
#include "support/loopback_http_server.h"
#include "team_space/bundle.h"
#include "team_space/local_items.h"
#include "team_space/snapshot.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
namespace ts = orvane::team_space;
using orvane::bench::median_ms;

constexpr int kSkills = 1000;
constexpr int kInstalled = 100;
constexpr size_t kSkillBytes = 4096;
constexpr int kMembers = 1024;
constexpr size_t kMemberBytes = 3072;

long peak_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A ustar archive of `count` regular files of `size` bytes each.
std::string tar_of(int count, size_t size) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string h(512, '\0');
    const std::string name = "files/f" + std::to_string(i) + ".md";
    h.replace(0, name.size(), name);
    std::snprintf(h.data() + 100, 8, "%07o", 0644);
    std::snprintf(h.data() + 108, 8, "%07o", 0);
    std::snprintf(h.data() + 116, 8, "%07o", 0);
    std::snprintf(h.data() + 124, 12, "%011zo", size);
    std::snprintf(h.data() + 136, 12, "%011o", 0);
    h[156] = '0';
    h.replace(257, 8, std::string("ustar\0" "00", 8));
    h.replace(148, 8, std::string(8, ' '));
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h.data() + 148, 8, "%06o", sum);
    h[155] = ' ';
    out += h;
    out += std::string(size, static_cast<char>('a' + i % 26));
    out.append((512 - size % 512) % 512, '\0');
  }
  return out + std::string(1024, '\0');
}

void report(const char* what, std::optional<double> ms) {
  if (ms) {
    std::printf("%-44s %9.2f ms\n", what, *ms);
  } else {
    std::printf("%-44s failed\n", what);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string tmpl = (fs::temp_directory_path() / "orvane-ts-bench-XXXXXX").string();
  const fs::path home = ::mkdtemp(tmpl.data());
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  const fs::path root = home / ".local/share/com.kelvasori.orvanedev/team-space";
  const std::string body(kSkillBytes, 's');
  for (int i = 0; i < kSkills; ++i) write(root / "skills" / ("skill-" + std::to_string(i)) / "SKILL.md", body);
  for (int i = 0; i < kInstalled; ++i) {
    write(root / "installed-from-team" / std::to_string(i % 10) / "skill" / ("item-" + std::to_string(i) + "@1.0") /
              "SKILL.md",
          body);
  }
  const long base_kib = peak_rss_kib();
  std::printf("%d skills of %zu bytes, %d installed items; %d iterations; peak RSS at start %ld KiB\n", kSkills,
              kSkillBytes, kInstalled, iterations, base_kib);

  report("team_space_list_local (1,000 skills)", median_ms([] { return ts::list_local().has_value(); }, iterations));
  std::printf("%-44s %9ld KiB\n", "  peak RSS after listing", peak_rss_kib());

  size_t body_bytes = 0;
  report("team_space_snapshot_local", median_ms([&] {
           auto s = ts::snapshot_local();
           if (!s) return false;
           body_bytes = ts::snapshot_body(*s).dump().size();
           return s->items.size() == kSkills && s->installed.size() == kInstalled;
         }, iterations));
  std::printf("%-44s %9zu bytes\n", "  push body", body_bytes);
  std::printf("%-44s %9ld KiB\n", "  peak RSS after snapshots", peak_rss_kib());

  orvane::testing::LoopbackHttpServer server;
  server.set("/api/orvane/team-space/sync", {200, "{}"});
  report("team_space_push_snapshot_to_remote", median_ms([&] {
           auto r = ts::push_snapshot_to_remote(server.base_url(), "bench-token-0123456789abcdefghijklmnopq");
           return r && r->status == 200;
         }, iterations));
  std::printf("%-44s %9ld KiB\n", "  peak RSS after pushes", peak_rss_kib());

  const std::string tar = tar_of(kMembers, kMemberBytes);
  const std::string b64 = orvane::base64_encode(tar);
  std::printf("bundle: %d members, %zu bytes (limit %llu)\n", kMembers, tar.size(),
              static_cast<unsigned long long>(ts::kBundleMaxBytes));
  int version = 0;
  report("team_space_install_team_bundle (1,024 members)", median_ms([&] {
           ts::InstallBundleArgs args{7, "skill", "bundle", "v" + std::to_string(version++), b64, std::nullopt};
           return ts::install_team_bundle(args).has_value();
         }, iterations));
  std::printf("%-44s %9ld KiB\n", "  peak RSS after bundle installs", peak_rss_kib());

  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
