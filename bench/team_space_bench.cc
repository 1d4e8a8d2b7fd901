// Figures of the team space on a throw-away HOME; prints medians, asserts
// nothing. Every step runs through the program's command dispatcher (as the
// page's calls do) in a process of its own, so its peak memory is its own:
// the peak of its first run's C++ allocations above those held at its start
// (all of them are counted), and its peak resident size (VmHWM, reset
// through /proc/self/clear_refs) above the resident size at its start,
// beside the step's payload.
//
//   1. pull: the native calls of the front end's personal-asset pull
//      (personalSync.ts: the change list, then per item, one after another,
//      the download, a put as new, and for an existing copy its read and the
//      put over it) for 1,000 changed 4 KiB skills, against the test sync
//      server; in the same rounds the same 1,000 downloads by one
//      `curl --parallel` and by one curl one at a time.
//   2. team_space_snapshot_local and team_space_push_snapshot_to_remote over
//      1,000 skills (4 KiB each) and 100 installed items.
//   3. team_space_list_local over the same 1,000 skills.
//   4. team_space_install_team_bundle of a bundle of 1,024 members, close to
//      the 4 MiB limit.
//
//   team_space_bench [ITERATIONS [STEP...]]    (7; every step: pull snapshot
//                                               push list bundle)
//
// The push goes to a loopback HTTP server of the tests
// (tests/support/loopback_http_server.h) that answers 200; the pull to the
// test sync server (tests/support/sync_server.h).
#include <malloc.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "core/command.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "support/loopback_http_server.h"
#include "support/sync_server.h"
#include "team_space/bundle.h"
#include "team_space/records.h"
#include "util/base64.h"

namespace {

namespace fs = std::filesystem;
namespace ts = orvane::team_space;
using orvane::Json;
using orvane::Reply;
using orvane::bench::median_ms;

constexpr int kSkills = 1000;
constexpr int kInstalled = 100;
constexpr size_t kSkillBytes = 4096;
constexpr int kMembers = 1024;
constexpr size_t kMemberBytes = 3072;
constexpr int kPulled = 1000;
constexpr int kCurlParallel = 50;  // curl's own default for --parallel-max

// ---- memory ----

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return std::atol(line.c_str() + prefix.size());
  }
  return -1;
}

}  // namespace

// Every C++ allocation of the process is counted (libcurl's and
// libarchive's own buffers, taken with malloc, are not), so a step's peak
// holding is known to the byte, whichever pages the allocator happens to
// use; the resident size beside it is the coarse cross-check.
namespace {
std::atomic<size_t> g_heap_now{0};
std::atomic<size_t> g_heap_peak{0};

void* counted_alloc(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = g_heap_now.fetch_add(::malloc_usable_size(p)) + ::malloc_usable_size(p);
  size_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  g_heap_now.fetch_sub(::malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return counted_alloc(n); }
void* operator new[](size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, size_t) noexcept { counted_free(p); }
void operator delete[](void* p, size_t) noexcept { counted_free(p); }

namespace {

struct Held {
  long heap_kib = 0;      // peak of the counted allocations above the start
  long resident_kib = 0;  // peak resident size above the start
};

// What `run` holds at its peak, above what was held before (after
// `prepare`, which makes its input). Meant for the first run in a fresh
// process: the resident size then also counts the code the run pulls in.
Held held_kib(const std::function<void()>& run, const std::function<void()>& prepare = [] {}) {
  prepare();
  std::ofstream("/proc/self/clear_refs") << "5";
  const long base = status_kib("VmRSS");
  const size_t heap_base = g_heap_now.load();
  g_heap_peak.store(heap_base);
  run();
  return Held{static_cast<long>((g_heap_peak.load() - heap_base) / 1024), status_kib("VmHWM") - base};
}

void report_memory(const char* what, Held held, size_t payload_bytes) {
  const double payload_kib = static_cast<double>(payload_bytes) / 1024.0;
  std::printf("%-44s %9ld KiB (%.2fx payload %.0f KiB; resident +%ld KiB)\n", what, held.heap_kib,
              payload_kib > 0 ? static_cast<double>(held.heap_kib) / payload_kib : 0.0, payload_kib,
              held.resident_kib);
}

void report(const char* what, std::optional<double> ms) {
  if (ms) {
    std::printf("%-44s %9.2f ms\n", what, *ms);
  } else {
    std::printf("%-44s failed\n", what);
  }
}

// Runs `step` in a child process of its own; false when it failed.
bool in_own_process(const std::function<bool()>& step) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const bool ok = step();
    std::fflush(stdout);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- the program ----

// The program on the headless host, called as the bridge calls it: the
// page's arguments arrive as JSON text, the answer goes back as JSON text.
class Bridge {
 public:
  Bridge() : program_(host_) {}
  ~Bridge() { program_.shutdown(); }

  Reply call(const std::string& name, const Json& args) {
    const auto start = std::chrono::steady_clock::now();
    Reply r = call_parsed(name, Json::parse(args.dump()));
    if (r) r->dump();  // the bridge hands the page the answer as text
    spent_[name] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return r;
  }

  // The time spent waiting for each command's answers, by name.
  std::map<std::string, double> take_spent() { return std::exchange(spent_, {}); }

  // The command alone: arguments parsed before and moved in, the answer
  // left as JSON (to leave the bridge's own parsing and writing out of a
  // step's memory).
  Reply call_parsed(const std::string& name, Json args) {
    std::promise<Reply> answer;
    auto future = answer.get_future();
    orvane::Call c;
    c.name = name;
    c.payload = std::move(args);
    c.respond = [&answer](Reply r) { answer.set_value(std::move(r)); };
    if (!program_.dispatcher().dispatch_command(std::move(c))) return std::unexpected(std::string("no such command"));
    return future.get();
  }

  // A call whose answer nobody waits for (the page's `invoke(...).catch()`).
  void post(const std::string& name, const Json& args) {
    orvane::Call c;
    c.name = name;
    c.payload = Json::parse(args.dump());
    c.respond = [](const Reply&) {};
    program_.dispatcher().dispatch_command(std::move(c));
  }

 private:
  orvane::HeadlessHost host_;
  orvane::Program program_;
  std::map<std::string, double> spent_;
};

// The size of an answer as the bridge hands it to the page.
size_t reply_text_bytes(const Reply& r) { return r ? r->dump().size() : 0; }

// ---- fixtures ----

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

fs::path team_space_root(const fs::path& home) { return home / ".local/share/com.kelvasori.orvanedev/team-space"; }

void use_home(const fs::path& home) {
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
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

std::string pulled_id(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "pulled-%04d", i);
  return id;
}

// ---- the pull ----

// personalSync.ts's syncFetch: one sync_api_request, then the "fetch-ok"
// line of the desktop log, whose answer the page does not wait for.
std::optional<Json> sync_fetch(Bridge& bridge, const std::string& path, const std::string& token) {
  Json args = {{"method", "GET"}, {"path", path}, {"body", nullptr}, {"accessToken", token}, {"headers", nullptr}};
  auto reply = bridge.call("sync_api_request", args);
  if (!reply) return std::nullopt;
  const int status = reply->value("status", 0);
  if (status < 200 || status > 299) return std::nullopt;
  Json detail = {{"method", "GET"}, {"path", path}, {"status", status}};
  bridge.post("write_desktop_log", {{"kind", "auth-fetch-ok"}, {"message", detail.dump()}});
  return std::move((*reply)["body"]);
}

// personalSync.ts's pullPersonalAssets from cursor 0: the change list, then
// one item after another (the page awaits each): its download, and
// applyAsset's put of a skill — as a new one first, and when that is refused
// because a local copy exists, a read of its mtime and the put over it.
// The number of items applied, or nothing when the list failed.
std::optional<int> pull(Bridge& bridge, const std::string& token) {
  auto list = sync_fetch(bridge, "/v1/personal-assets?since=0", token);
  if (!list) return std::nullopt;
  int applied = 0;
  for (const Json& change : list->value("items", Json::array())) {
    if (!change.value("deleted_at", Json()).is_null()) continue;
    const std::string kind = change.value("kind", "");
    const std::string id = change.value("item_id", "");
    // The ids here need no percent-encoding (encodeURIComponent).
    auto asset = sync_fetch(bridge, "/v1/personal-assets/" + kind + "/" + id, token);
    if (!asset || kind != "skill") continue;
    auto bytes = orvane::base64_decode(asset->value("content_b64", ""));
    if (!bytes) continue;
    const std::string text(bytes->begin(), bytes->end());
    Json put = {{"args", {{"id", id}, {"body", text}, {"expected_mtime", 0}}}};
    if (!bridge.call("team_space_put_local_skill", put)) {
      auto local = bridge.call("team_space_get_local_skill", {{"id", id}});
      if (!local) continue;
      put["args"]["expected_mtime"] = (*local)["mtime"];
      if (!bridge.call("team_space_put_local_skill", put)) continue;
    }
    ++applied;
  }
  return applied;
}

// The same downloads by one curl process, `parallel` at a time (1: one
// after another), into a temporary folder.
bool curl_fetch(const std::string& base_url, const std::string& token, const fs::path& work, int parallel) {
  const fs::path out = work / "curl-out";
  fs::remove_all(out);
  fs::create_directories(out);
  const fs::path config = work / "curl-config";
  {
    std::ofstream cfg(config);
    cfg << "header = \"Authorization: Bearer " << token << "\"\n";
    for (int i = 0; i < kPulled; ++i) {
      cfg << "url = \"" << base_url << "/v1/personal-assets/skill/" << pulled_id(i) << "\"\n";
      cfg << "output = \"" << (out / pulled_id(i)).string() << "\"\n";
    }
  }
  const std::string command = "curl --no-progress-meter --fail --parallel --parallel-max " + std::to_string(parallel) +
                              " --config '" + config.string() + "'";
  if (std::system(command.c_str()) != 0) return false;
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(out)) ++files;
  return files == kPulled;
}

// The pull's downloads alone: the list and the 1,000 sync_api_request calls,
// one after another, nothing applied.
bool requests_only(Bridge& bridge, const std::string& token) {
  auto list = sync_fetch(bridge, "/v1/personal-assets?since=0", token);
  if (!list) return false;
  for (const Json& change : list->value("items", Json::array())) {
    const std::string path = "/v1/personal-assets/skill/" + change.value("item_id", "");
    if (!sync_fetch(bridge, path, token)) return false;
  }
  return true;
}

// The wall time of `run`; clears `ok` when it failed.
double elapsed_ms(const std::function<bool()>& run, bool& ok) {
  const auto start = std::chrono::steady_clock::now();
  ok = run() && ok;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool pull_step(const orvane::testing::TestSyncServer& server, const std::string& token, const fs::path& home,
               int iterations) {
  use_home(home);
  ::setenv("ORVANE_DEV_SYNC_SERVER", server.host_port().c_str(), 1);
  Bridge bridge;
  std::optional<int> applied;
  const Held held = held_kib([&] { applied = pull(bridge, token); });
  bridge.take_spent();
  if (applied != kPulled) {
    std::printf("pull applied %d of %d items\n", applied.value_or(-1), kPulled);
    return false;
  }
  // Each round runs every contender once, so a busy moment of the machine
  // falls on all of them.
  std::vector<double> ours, requests, parallel, serial, ratios;
  std::map<std::string, double> spent;
  bool ok = true;
  const std::string base = server.base_url();
  for (int i = 0; i < iterations && ok; ++i) {
    ours.push_back(elapsed_ms([&] { return pull(bridge, token) == kPulled; }, ok));
    for (const auto& [name, ms] : bridge.take_spent()) spent[name] += ms / iterations;
    requests.push_back(elapsed_ms([&] { return requests_only(bridge, token); }, ok));
    bridge.take_spent();
    parallel.push_back(elapsed_ms([&] { return curl_fetch(base, token, home, kCurlParallel); }, ok));
    serial.push_back(elapsed_ms([&] { return curl_fetch(base, token, home, 1); }, ok));
    ratios.push_back(ours.back() / parallel.back());
  }
  if (!ok) {
    std::printf("pull or curl failed\n");
    return false;
  }
  using orvane::bench::median_of;
  report("pull of 1,000 changed skills (front end's calls)", median_of(ours));
  for (const auto& [name, ms] : spent) std::printf("  %-42s %9.2f ms\n", ("waiting for " + name).c_str(), ms);
  report_memory("  peak memory of the pull", held, kPulled * kSkillBytes);
  report("  its 1,001 sync_api_request calls alone", median_of(requests));
  report("same 1,000 GETs, curl --parallel (50)", median_of(parallel));
  report("same 1,000 GETs, curl one at a time", median_of(serial));
  std::printf("%-44s %9.2fx (median of the rounds' ratios %.2fx)\n", "  ratio pull / curl --parallel",
              median_of(ours) / median_of(parallel), median_of(ratios));
  return true;
}

// Signs in on the test sync server and stores kPulled skills there, each also
// present locally with older content (so each one is a changed item).
std::string seed_pull(const orvane::testing::TestSyncServer& server, const fs::path& home) {
  const auto account = server.sign_in("bench");
  const std::string content(kSkillBytes, 'n');
  const std::string old(kSkillBytes, 'o');
  Json body = {{"content_b64", orvane::base64_encode(std::string_view(content))}, {"manifest_json", Json::object()}};
  for (int i = 0; i < kPulled; ++i) {
    const auto reply = server.api("PUT", "/v1/personal-assets/skill/" + pulled_id(i), account.access_token,
                                  body.dump());
    if (reply.status != 200) throw std::runtime_error("seeding the sync server failed");
    write(team_space_root(home) / "skills" / pulled_id(i) / "SKILL.md", old);
  }
  return account.access_token;
}

// ---- the local steps ----

bool list_step(int iterations) {
  Bridge bridge;
  Reply r;
  const Held held = held_kib([&] { r = bridge.call_parsed("team_space_list_local", Json::object()); });
  const size_t payload = reply_text_bytes(r);
  r = Reply();
  report("team_space_list_local (1,000 skills)", median_ms([&] {
           return bridge.call("team_space_list_local", Json::object()).has_value();
         }, iterations));
  report_memory("  peak memory of one listing", held, payload);
  return payload > 0;
}

bool snapshot_step(int iterations) {
  Bridge bridge;
  Reply r;
  const Held held = held_kib([&] { r = bridge.call_parsed("team_space_snapshot_local", Json::object()); });
  if (!r) return false;
  const size_t payload = reply_text_bytes(r);
  const bool complete = (*r)["items"].size() == kSkills && (*r)["installed"].size() == kInstalled;
  r = Reply();
  if (!complete) return false;
  report("team_space_snapshot_local", median_ms([&] {
           return bridge.call("team_space_snapshot_local", Json::object()).has_value();
         }, iterations));
  std::printf("%-44s %9zu bytes\n", "  answer as JSON text", payload);
  report_memory("  peak memory of one snapshot", held, payload);
  return true;
}

// The push goes to a server in the parent process, so that what it reads
// does not count as the push's memory.
bool push_step(const std::string& base_url, int iterations) {
  Bridge bridge;
  const Json args = {{"baseUrl", base_url}, {"desktopToken", "bench-token-0123456789abcdefghijklmnopq"}};
  const auto push = [&] {
    auto r = bridge.call("team_space_push_snapshot_to_remote", args);
    return r && (*r)["status"] == 200;
  };
  bool pushed = false;
  const Held held = held_kib([&] { pushed = push(); });
  if (!pushed) return false;
  report("team_space_push_snapshot_to_remote", median_ms(push, iterations));
  // The body's size: the sorted snapshot's text, which the push sends (the
  // parent prints the size the server saw).
  auto snapshot = bridge.call("team_space_snapshot_local", Json::object());
  if (!snapshot) return false;
  report_memory("  peak memory of one push", held, orvane::sorted_json(*snapshot).dump().size());
  return true;
}

// The Content-Length of the last request `server` saw.
size_t last_body_bytes(const orvane::testing::LoopbackHttpServer& server) {
  const auto heads = server.request_heads();
  if (heads.empty()) return 0;
  const std::string& head = heads.back();
  for (const char* name : {"Content-Length: ", "content-length: "}) {
    if (const size_t at = head.find(name); at != std::string::npos) {
      return std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
    }
  }
  return 0;
}

bool bundle_step(int iterations) {
  Bridge bridge;
  const std::string tar = tar_of(kMembers, kMemberBytes);
  std::printf("bundle: %d members, %zu bytes (limit %llu)\n", kMembers, tar.size(),
              static_cast<unsigned long long>(ts::kBundleMaxBytes));
  const std::string b64 = orvane::base64_encode(std::string_view(tar));
  int version = 0;
  const auto args = [&] {
    return Json{{"args",
                 {{"team_id", 7},
                  {"kind", "skill"},
                  {"item_id", "bundle"},
                  {"version", "v" + std::to_string(version++)},
                  {"bundle_b64", b64}}}};
  };
  const auto install = [&](Json parsed) {
    auto r = bridge.call_parsed("team_space_install_team_bundle", std::move(parsed));
    if (!r) std::printf("install failed: %s\n", r.error().c_str());
    return r.has_value();
  };
  bool installed = false;
  Json parsed;  // the arguments as the bridge parsed them from the page's text
  const Held held = held_kib([&] { installed = install(std::move(parsed)); }, [&] { parsed = args(); });
  if (!installed) return false;
  report("team_space_install_team_bundle (1,024 members)", median_ms([&] { return install(args()); }, iterations));
  report_memory("  peak memory of one install", held, tar.size());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string tmpl = (fs::temp_directory_path() / "orvane-ts-bench-XXXXXX").string();
  const fs::path work = ::mkdtemp(tmpl.data());
  const fs::path home = work / "home";
  const fs::path pull_home = work / "pull-home";
  use_home(home);
  const fs::path root = team_space_root(home);
  const std::string body(kSkillBytes, 's');
  for (int i = 0; i < kSkills; ++i) write(root / "skills" / ("skill-" + std::to_string(i)) / "SKILL.md", body);
  for (int i = 0; i < kInstalled; ++i) {
    write(root / "installed-from-team" / std::to_string(i % 10) / "skill" / ("item-" + std::to_string(i) + "@1.0") /
              "SKILL.md",
          body);
  }
  std::printf("%d skills of %zu bytes, %d installed items; %d iterations; each step in a process of its own\n",
              kSkills, kSkillBytes, kInstalled, iterations);

  const std::vector<std::string> chosen(argv + std::min(argc, 2), argv + argc);
  const auto wanted = [&](const std::string& name) {
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
  };
  int failed = 0;
  if (wanted("pull")) {
    orvane::testing::TestSyncServer server;
    const std::string token = seed_pull(server, pull_home);
    if (!in_own_process([&] { return pull_step(server, token, pull_home, iterations); })) ++failed;
  }
  orvane::testing::LoopbackHttpServer push_server;
  push_server.set("/api/orvane/team-space/sync", {200, "{}"});
  const std::pair<const char*, std::function<bool(int)>> steps[] = {
      {"snapshot", snapshot_step},
      {"push", [&](int n) { return push_step(push_server.base_url(), n); }},
      {"list", list_step},
      {"bundle", bundle_step}};
  for (const auto& [name, step] : steps) {
    if (!wanted(name)) continue;
    if (!in_own_process([&] { return step(iterations); })) {
      std::printf("step %s failed\n", name);
      ++failed;
    }
    if (std::string(name) == "push") {
      std::printf("%-44s %9zu bytes\n", "  push body (as the server saw it)", last_body_bytes(push_server));
    }
  }

  std::error_code ec;
  fs::remove_all(work, ec);
  return failed == 0 ? 0 : 1;
}
