// remote_fs download and upload of one large file, and remote_fs_list_v2 of a
// folder of 10,000 entries (one in ten a symbolic link), each beside OpenSSH's
// `sftp -b` doing the same (get, put, ls -1), against the private test sshd
// on 127.0.0.1 (run as root, so the account's home is on this machine),
// directly and through a relay that delays every byte by 10 ms each way.
// Prints medians and the ratio of our time to sftp's; asserts nothing.
//
// The listing goes through the program's command dispatcher, as the front
// end calls it. Every timed listing is cold: the listing cache is emptied
// (remote_fs_invalidate_cache, through the dispatcher) before each run, so
// each one opens its own session and reads the folder and the link targets
// from the server; a warm row shows what a cache hit would have cost.
//
//   remote_fs_transfer_bench [MIB] [ITERATIONS]     (defaults 256 and 3)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_util.h"
#include "lib/headless_host.h"
#include "lib/program.h"
#include "remote_fs/transfer_jobs.h"
#include "ssh/tcp_relay.h"
#include "support/dispatch_call.h"

namespace fs = std::filesystem;
using orvane::bench::median_ms;
using orvane::bench::read_env_file;
using orvane::bench::Run;

namespace {

bool run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

constexpr int kListEntries = 10'000;
constexpr int kListLinkEvery = 10;  // every tenth entry is a symbolic link

void print_row(const char* what, std::optional<double> ms, double mib) {
  if (!ms) {
    std::printf("  %-34s failed\n", what);
    return;
  }
  std::printf("  %-34s %9.1f ms  %8.1f MiB/s\n", what, *ms, mib * 1000.0 / *ms);
}

void print_list_row(const char* what, std::optional<double> ms) {
  if (!ms) {
    std::printf("  %-34s failed\n", what);
    return;
  }
  std::printf("  %-34s %9.1f ms  %8.0f entries/s\n", what, *ms, kListEntries * 1000.0 / *ms);
}

// Our time over sftp's: at most 1.00 is as fast or faster.
void print_ratio(const char* what, std::optional<double> ours, std::optional<double> sftp) {
  if (!ours || !sftp) return;
  std::printf("  %-34s %9.2f x\n", what, *ours / *sftp);
}

// The folder the listing reads: files f00000.. and, for every tenth, a link
// l00000.. to a file of the folder.
void make_list_folder(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < kListEntries; ++i) {
    char name[16];
    if (i % kListLinkEvery == 0) {
      std::snprintf(name, sizeof name, "l%05d", i);
      fs::create_symlink("f00001", dir / name);
    } else {
      std::snprintf(name, sizeof name, "f%05d", i);
      std::ofstream(dir / name) << i;
    }
  }
}

// A listing reply is right when it holds every entry and every link's target.
bool listing_complete(const orvane::Json& list) {
  if (!list.is_array() || list.size() != static_cast<size_t>(kListEntries)) return false;
  for (const auto& e : list) {
    if (e["kind"] == "symlink" && e["symlink_target"] != "f00001") return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 3;
  const char* env_path = std::getenv("ORVANE_SSHD_ENV");
  if (env_path == nullptr) {
    std::fprintf(stderr, "ORVANE_SSHD_ENV is not set (bench/remote_fs_transfer_bench.sh sets it)\n");
    return 2;
  }
  auto env = read_env_file(env_path);
  const auto home = fs::temp_directory_path() / ("orvane-rfs-bench-" + std::to_string(::getpid()));
  fs::create_directories(home / ".ssh");
  fs::copy_file(env["SSHD_KNOWN_HOSTS"], home / ".ssh/known_hosts", fs::copy_options::overwrite_existing);
  const auto key = home / ".ssh/bench_ed25519";
  fs::copy_file(env["SSH_KEY_ED25519"], key, fs::copy_options::overwrite_existing);
  fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("HOME", home.c_str(), 1);

  const fs::path remote = fs::path(env["SSH_TEST_HOME"]) / ("rfs-bench-" + std::to_string(::getpid()));
  fs::create_directories(remote);
  const fs::path source = home / "big.bin";
  orvane::bench::write_pseudo_random_file(source, mib);
  fs::copy_file(source, remote / "big.bin");
  (void)!std::system(("chown -R '" + env["SSH_TEST_USER"] + "' '" + remote.string() + "'").c_str());

  orvane::RemoteConfig cfg;
  cfg.host = env["SSHD_HOST"];
  cfg.port = static_cast<uint16_t>(std::stoi(env["SSHD_PORT"]));
  cfg.username = env["SSH_TEST_USER"];
  cfg.private_key = key.string();
  const fs::path down = home / "down";

  uint16_t port = cfg.port;
  const Run ours_download = [&] {
    fs::remove_all(down);
    orvane::RemoteConfig c = cfg;
    c.port = port;
    orvane::remote_fs::TransferJobFrame f{c, 1, {}, {}, {}};
    auto r = orvane::remote_fs::run_download_job(f, {(remote / "big.bin").string()}, down.string());
    if (!r) std::fprintf(stderr, "download: %s\n", r.error().display().c_str());
    return r.has_value();
  };
  const Run ours_upload = [&] {
    orvane::RemoteConfig c = cfg;
    c.port = port;
    orvane::remote_fs::TransferJobFrame f{c, 1, {}, {}, {}};
    auto r = orvane::remote_fs::run_upload_job(f, {source.string()}, (remote / "up").string());
    if (!r) std::fprintf(stderr, "upload: %s\n", r.error().display().c_str());
    return r.has_value();
  };
  const auto sftp = [&] {
    return "sftp -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                           (home / ".ssh/known_hosts").string() + " -o IdentitiesOnly=yes -i " + key.string() +
           " -o 'HostKeyAlias=[" + cfg.host + "]:" + std::to_string(cfg.port) + "'" +
                           " -P " + std::to_string(port) + " -b " + (home / "batch").string() + " " +
           cfg.username + "@" + cfg.host;
  };
  const Run sftp_download = [&] {
    fs::remove_all(down);
    fs::create_directories(down);
    std::ofstream(home / "batch") << "get " << (remote / "big.bin").string() << " " << (down / "big.bin").string() << "\n";
    return run_quiet(sftp());
  };
  const Run sftp_upload = [&] {
    std::ofstream(home / "batch") << "put " << source.string() << " " << (remote / "up" / "sftp.bin").string() << "\n";
    return run_quiet(sftp());
  };
  const fs::path listed = remote / "many";
  make_list_folder(listed);
  fs::create_directories(remote / "up");
  (void)!std::system(("chown -R '" + env["SSH_TEST_USER"] + "' '" + remote.string() + "'").c_str());

  orvane::HeadlessHost host;
  orvane::Program program(host);
  // As the bridge delivers a call: parsed from text.
  const auto call = [&](const std::string& name, const orvane::Json& args) {
    return orvane::testing::dispatch_call(program, name, orvane::Json::parse(args.dump()));
  };
  const auto cfg_json = [&] {
    orvane::RemoteConfig c = cfg;
    c.port = port;
    return orvane::remote_config_to_json(c);
  };
  const Run ours_list_warm = [&] {
    auto r = call("remote_fs_list_v2", {{"cfg", cfg_json()}, {"path", listed.string()}, {"cancelTokenId", 1}});
    if (r && !*r) std::fprintf(stderr, "list: %s\n", r->error().c_str());
    return r && *r && listing_complete(**r);
  };
  const Run ours_list_cold = [&] {
    auto cleared = call("remote_fs_invalidate_cache", {{"cfg", cfg_json()}, {"path", listed.string()}});
    return cleared && *cleared && ours_list_warm();
  };
  const Run sftp_list = [&] {
    std::ofstream(home / "batch") << "ls -1 " << listed.string() << "\n";
    return run_quiet(sftp());
  };

  const auto table = [&](const char* link) {
    std::printf("%llu MiB, %s (median of %d)\n", static_cast<unsigned long long>(mib), link, iterations);
    const auto down = median_ms(ours_download, iterations);
    print_row("remote_fs download job", down, static_cast<double>(mib));
    const auto sftp_down = median_ms(sftp_download, iterations);
    print_row("OpenSSH sftp -b get", sftp_down, static_cast<double>(mib));
    const auto up = median_ms(ours_upload, iterations);
    print_row("remote_fs upload job", up, static_cast<double>(mib));
    const auto sftp_up = median_ms(sftp_upload, iterations);
    print_row("OpenSSH sftp -b put", sftp_up, static_cast<double>(mib));
    std::printf("%d entries, one in %d a link, %s (median of %d)\n", kListEntries, kListLinkEvery, link, iterations);
    const auto list = median_ms(ours_list_cold, iterations);
    print_list_row("remote_fs_list_v2, cold", list);
    const auto sftp_ls = median_ms(sftp_list, iterations);
    print_list_row("OpenSSH sftp -b ls -1", sftp_ls);
    print_list_row("remote_fs_list_v2, warm (cache hit)", median_ms(ours_list_warm, iterations));
    std::printf("ours / sftp, %s\n", link);
    print_ratio("download", down, sftp_down);
    print_ratio("upload", up, sftp_up);
    print_ratio("list (cold)", list, sftp_ls);
  };
  table("loopback");
  {
    orvane::testing::TcpRelay relay(cfg.port);
    relay.set_delay(std::chrono::milliseconds(10));
    port = relay.port();
    table("through a relay delaying 10 ms each way");
  }

  if (!program.shutdown()) {
    // A thread still running may use the program: end without destroying it.
    std::fprintf(stderr, "the program's threads did not stop in time\n");
    std::fflush(stdout);
    std::_Exit(1);
  }
  std::error_code ec;
  fs::remove_all(remote, ec);
  fs::remove_all(home, ec);
  return 0;
}
