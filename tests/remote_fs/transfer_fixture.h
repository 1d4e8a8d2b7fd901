#pragma once
// A throw-away folder in the test account's home (the private test sshd runs
// on this machine), a local folder of the test's own, and a recorder for the
// progress records of a job.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/sshd_env.h"
#include "remote_fs/records.h"
#include "remote_fs/transfer_jobs.h"
#include "ssh/ssh_test_util.h"
#include "support/temp_home.h"
#include "util/sha256.h"

namespace orvane::testing {

namespace fs = std::filesystem;

inline std::string random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

inline std::string file_sha(const fs::path& p) { return sha256_file(p).value_or("missing"); }

// The remote side: <home>/xfer-<random>, owned by the test account.
class RemoteDir {
 public:
  explicit RemoteDir(const SshdEnv& env) : env_(env) {
    std::random_device rd;
    name_ = "xfer-" + std::to_string(rd()) + "-" + std::to_string(::getpid());
    root_ = fs::path(env.get("SSH_TEST_HOME")) / name_;
    fs::create_directories(root_);
    hand_over();
  }
  ~RemoteDir() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // Writes a file (parents included) and gives it to the account.
  void write(const std::string& rel, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
    ::chmod((root_ / rel).c_str(), mode);
    hand_over();
  }
  // Owner and group as the account's own files have them ("user:" is the
  // account and its login group).
  void hand_over() { (void)!std::system(("chown -R -h '" + env_.user() + ":' '" + root_.string() + "'").c_str()); }
  std::string path(const std::string& rel = "") const { return rel.empty() ? root_.string() : (root_ / rel).string(); }
  std::string tilde(const std::string& rel = "") const { return "~/" + name_ + (rel.empty() ? "" : "/" + rel); }
  const fs::path& local() const { return root_; }

 private:
  SshdEnv env_;
  std::string name_;
  fs::path root_;
};

// The progress records of one job, in order; `on_record` runs for each.
class Recorder {
 public:
  remote_fs::ProgressSink sink() {
    return [this](const remote_fs::RemoteFsProgress& p) {
      std::function<void(const remote_fs::RemoteFsProgress&)> hook;
      {
        std::lock_guard lock(mu_);
        records_.push_back(p);
        hook = on_record;
      }
      if (hook) hook(p);
    };
  }
  std::vector<std::string> json() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(remote_fs::to_json(r).dump());
    return out;
  }
  std::function<void(const remote_fs::RemoteFsProgress&)> on_record;

 private:
  mutable std::mutex mu_;
  std::vector<remote_fs::RemoteFsProgress> records_;
};

// One expected record as JSON text.
inline std::string record(uint64_t task, const char* state, std::optional<std::string> path, uint32_t done,
                          uint32_t total, std::optional<std::string> message = std::nullopt) {
  remote_fs::RemoteFsProgress p;
  p.task_id = task;
  const std::pair<const char*, remote_fs::RemoteFsProgressState> states[] = {
      {"started", remote_fs::RemoteFsProgressState::Started}, {"progress", remote_fs::RemoteFsProgressState::Progress},
      {"done", remote_fs::RemoteFsProgressState::Done},       {"error", remote_fs::RemoteFsProgressState::Error},
      {"cancelled", remote_fs::RemoteFsProgressState::Cancelled}};
  for (const auto& [name, s] : states) {
    if (std::string_view(name) == state) p.state = s;
  }
  p.current_path = std::move(path);
  p.files_done = done;
  p.files_total = total;
  p.message = std::move(message);
  return remote_fs::to_json(p).dump();
}

// Names in a local folder, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orvane::testing
