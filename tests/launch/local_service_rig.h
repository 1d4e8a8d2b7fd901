#pragma once
// Helpers of the local service tests: gzip tar archives written entry by
// entry (so a test can make hostile ones that tar itself would refuse to
// write), the fixture service packages, and ending the services an install
// started.
#include <archive.h>
#include <archive_entry.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orvane::testing {

struct TarEntry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink, kFifo };
  Kind kind = Kind::kFile;
  std::string name;
  // File data, or a link's target.
  std::string content;
  unsigned mode = 0;  // 0: 0644 for files, 0755 for folders
};

inline TarEntry tar_file(std::string name, std::string data, unsigned mode = 0644) {
  return {TarEntry::Kind::kFile, std::move(name), std::move(data), mode};
}
inline TarEntry tar_dir(std::string name, unsigned mode = 0755) {
  return {TarEntry::Kind::kDir, std::move(name), "", mode};
}
inline TarEntry tar_symlink(std::string name, std::string target) {
  return {TarEntry::Kind::kSymlink, std::move(name), std::move(target), 0777};
}
inline TarEntry tar_hardlink(std::string name, std::string target) {
  return {TarEntry::Kind::kHardlink, std::move(name), std::move(target), 0644};
}
inline TarEntry tar_fifo(std::string name) { return {TarEntry::Kind::kFifo, std::move(name), "", 0644}; }

// A gzip-compressed pax archive of `entries`, names written exactly as given.
inline std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // No padding after the compressed stream: a cut archive is really cut.
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](archive*, void* sink, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    archive_write_free(a);
    throw std::runtime_error("cannot start an archive");
  }
  for (const auto& e : entries) {
    archive_entry* en = archive_entry_new();
    archive_entry_set_pathname(en, e.name.c_str());
    archive_entry_set_mtime(en, 1'700'000'000, 0);
    switch (e.kind) {
      case TarEntry::Kind::kFile:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_size(en, static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::kDir:
        archive_entry_set_filetype(en, AE_IFDIR);
        break;
      case TarEntry::Kind::kSymlink:
        archive_entry_set_filetype(en, AE_IFLNK);
        archive_entry_set_symlink(en, e.content.c_str());
        break;
      case TarEntry::Kind::kHardlink:
        archive_entry_set_filetype(en, AE_IFREG);
        archive_entry_set_hardlink(en, e.content.c_str());
        archive_entry_set_size(en, 0);
        break;
      case TarEntry::Kind::kFifo:
        archive_entry_set_filetype(en, AE_IFIFO);
        break;
    }
    archive_entry_set_perm(en, e.mode != 0 ? e.mode : (e.kind == TarEntry::Kind::kDir ? 0755 : 0644));
    archive_write_header(a, en);
    if (e.kind == TarEntry::Kind::kFile && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(en);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// The names an archive holds, as libarchive reads them back.
inline std::vector<std::string> tar_names(const std::string& bytes) {
  std::vector<std::string> names;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) names.emplace_back(archive_entry_pathname(e));
  }
  archive_read_free(a);
  return names;
}

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs a program with arguments and waits; its exit status, or -1.
inline int run_program(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The fixture service packages: $ORVANE_SERVICE_PACKAGES under ctest, else
// built once for this process into a temporary folder (removed at exit), so
// the binary also runs alone.
inline const std::filesystem::path& service_packages() {
  struct Built {
    std::filesystem::path dir;
    bool owned = false;
    ~Built() {
      std::error_code ec;
      if (owned) std::filesystem::remove_all(dir, ec);
    }
  };
  static const Built built = [] {
    Built b;
    if (const char* env = ::getenv("ORVANE_SERVICE_PACKAGES"); env != nullptr && *env != '\0') {
      b.dir = env;
      return b;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvane-service-packages-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("cannot make a folder for the packages");
    b.dir = tmpl;
    b.owned = true;
    const auto script = std::filesystem::path(ORVANE_TESTS_DIR) / "fixtures/service_package/build_packages.sh";
    if (run_program({"bash", script.string(), b.dir.string()}) != 0) {
      throw std::runtime_error("build_packages.sh failed");
    }
    return b;
  }();
  return built.dir;
}

// True while `pid` names a process that has not ended (a zombie has).
inline bool process_alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

// Ends `pid` (SIGTERM, then SIGKILL) and waits until it is gone; true when it
// is. The process is not our child, so it cannot be reaped here.
inline bool end_process(pid_t pid) {
  if (!process_alive(pid)) return true;
  for (int sig : {SIGTERM, SIGKILL}) {
    ::kill(pid, sig);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (process_alive(pid) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!process_alive(pid)) return true;
  }
  return false;
}

// The pid an install wrote to R/run/service.pid, or nullopt.
inline std::optional<pid_t> service_pid(const std::filesystem::path& root) {
  std::ifstream in(root / "run/service.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// The session id of a process (field 6 of /proc/<pid>/stat), or -1.
inline long session_of(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // After ")": state, ppid, pgrp, session.
  std::istringstream fields(stat.substr(close + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = -1;
  fields >> state >> ppid >> pgrp >> session;
  return session;
}

}  // namespace orvane::testing
