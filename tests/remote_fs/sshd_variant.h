#pragma once
// A second sshd of the test's own beside the private test sshd: the same
// account, client keys and host key (read from the rig's state folder), but
// its own port and a config with extra lines ("Subsystem sftp <command>" for
// a fake SFTP server, "SetEnv HOME=..." for another login environment). Its
// files live in a temporary folder of the test, with peer_dir() open to the
// account for what the remote side writes or reads; "@PEER@" in an extra
// line stands for that folder.
//
// With `login` "root" it admits root instead of the account, by key only:
// for what only root's writes show (files of other owners).
//
// The account must reach whatever its logins read or run, and the checkout
// may sit in a folder it cannot pass through (root's home, a mktemp -d
// folder): the keys come from where the rig put them for the account
// (SSHD_AUTHORIZED_KEYS), and a file of the tests' folder that an extra line
// names (a fake SFTP server) is run from a copy in this sshd's folder.
//
// The sshd runs in the foreground (-D) as a child of the test, ends with the
// thread that started it (PDEATHSIG, should the test crash) and is stopped
// and reaped by the destructor within a bound.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fixtures/sshd_env.h"
#include "support/free_port.h"
#include "support/stop_child.h"

namespace orvane::testing {

// The system's own SFTP server, which a variant's subsystem may put a
// scripted wrapper in front of.
inline constexpr char kSystemSftpServer[] = "/usr/lib/openssh/sftp-server";

class SshdVariant {
 public:
  static constexpr auto kStartTimeout = std::chrono::seconds(10);
  static constexpr auto kStopTimeout = std::chrono::seconds(5);
  static constexpr char kPeerMark[] = "@PEER@";

  SshdVariant(const SshdEnv& env, const std::vector<std::string>& extra_config, const std::string& login = "") {
    const std::string user = login.empty() ? env.user() : login;
    const char* root_login = user == "root" ? "prohibit-password" : "no";
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-sshd-variant-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make the sshd variant's folder");
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0755);
    std::filesystem::create_directory(peer_dir());
    ::chmod(peer_dir().c_str(), 0777);
    port_ = free_local_port();
    const std::string rig = env.get("SSHD_STATE_DIR");
    {
      std::ofstream cfg(dir_ / "sshd_config");
      cfg << "ListenAddress 127.0.0.1\nPort " << port_ << "\nHostKey " << rig << "/ssh_host_ed25519_key\n"
          << "PidFile none\nAuthorizedKeysFile " << env.get("SSHD_AUTHORIZED_KEYS") << "\nAllowUsers " << user << "\n"
          << "UsePAM no\nStrictModes no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
          << "PubkeyAuthentication yes\nPermitRootLogin " << root_login
          << "\nX11Forwarding no\nPrintMotd no\nLogLevel VERBOSE\n";
      for (std::string line : extra_config) {
        for (size_t at; (at = line.find(kPeerMark)) != std::string::npos;) {
          line.replace(at, std::string_view(kPeerMark).size(), peer_dir().string());
        }
        cfg << with_copies_of_test_files(line) << "\n";
      }
    }
    start();
  }
  ~SshdVariant() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SshdVariant(const SshdVariant&) = delete;
  SshdVariant& operator=(const SshdVariant&) = delete;

  uint16_t port() const { return port_; }
  // The listening sshd; each connection's processes are its descendants.
  pid_t pid() const { return pid_; }
  std::filesystem::path peer_dir() const { return dir_ / "peer"; }
  std::string log() const {
    std::ifstream in(dir_ / "sshd.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  // `line` with each file of the tests' folder it names replaced by a copy
  // in this sshd's folder, open to the account.
  std::string with_copies_of_test_files(std::string line) const {
    const std::filesystem::path tests = ORVANE_TESTS_DIR;
    const std::string prefix = tests.string() + "/";
    for (size_t at = 0; (at = line.find(prefix, at)) != std::string::npos;) {
      const size_t end = std::min(line.find_first_of(" \t\"", at), line.size());
      const std::filesystem::path source = line.substr(at, end - at);
      const std::filesystem::path copy = dir_ / "tests" / source.lexically_relative(tests);
      std::filesystem::create_directories(copy.parent_path());
      for (auto d = copy.parent_path(); d != dir_; d = d.parent_path()) ::chmod(d.c_str(), 0755);
      std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
      ::chmod(copy.c_str(), 0644);
      line.replace(at, end - at, copy.string());
      at += copy.string().size();
    }
    return line;
  }

  void start() {
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    // -r: no re-execution of sshd for each connection, which only
    // re-randomises its memory layout and doubles its CPU per connection.
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-r", "-f", (dir_ / "sshd_config").string(),
                                     "-E", (dir_ / "sshd.log").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("cannot fork the sshd variant");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
    while (!accepts()) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("the sshd variant ended before it listened: " + log());
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error("the sshd variant did not start in time: " + log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop() {
    stop_child(pid_, kStopTimeout);
    pid_ = -1;
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvane::testing
