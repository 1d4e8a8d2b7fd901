// remote_fs download and upload of one large file beside OpenSSH's `sftp -b`
// doing the same, against the private test sshd on 127.0.0.1 (run as root,
// so the account's home is on this machine), directly and through a relay
// that delays every byte by 10 ms each way. Prints medians; asserts nothing.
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
#include "remote_fs/transfer_jobs.h"
#include "ssh/tcp_relay.h"

namespace fs = std::filesystem;
using orvane::bench::median_ms;
using orvane::bench::read_env_file;
using orvane::bench::Run;

namespace {

bool run_quiet(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

void print_row(const char* what, std::optional<double> ms, double mib) {
  if (!ms) {
    std::printf("  %-34s failed\n", what);
    return;
  }
  std::printf("  %-34s %9.1f ms  %8.1f MiB/s\n", what, *ms, mib * 1000.0 / *ms);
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
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<char> block(1 << 20);
    uint32_t x = 2463534242u;
    for (uint64_t i = 0; i < mib; ++i) {
      for (auto& c : block) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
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
  fs::create_directories(remote / "up");
  (void)!std::system(("chown -R '" + env["SSH_TEST_USER"] + "' '" + remote.string() + "'").c_str());

  const auto table = [&](const char* link) {
    std::printf("%llu MiB, %s (median of %d)\n", static_cast<unsigned long long>(mib), link, iterations);
    print_row("remote_fs download job", median_ms(ours_download, iterations), static_cast<double>(mib));
    print_row("OpenSSH sftp -b get", median_ms(sftp_download, iterations), static_cast<double>(mib));
    print_row("remote_fs upload job", median_ms(ours_upload, iterations), static_cast<double>(mib));
    print_row("OpenSSH sftp -b put", median_ms(sftp_upload, iterations), static_cast<double>(mib));
  };
  table("loopback");
  {
    orvane::testing::TcpRelay relay(cfg.port);
    relay.set_delay(std::chrono::milliseconds(10));
    port = relay.port();
    table("through a relay delaying 10 ms each way");
  }

  std::error_code ec;
  fs::remove_all(remote, ec);
  fs::remove_all(home, ec);
  return 0;
}
