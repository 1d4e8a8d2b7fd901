/*
 * Builds a uniquely named folder below the test account's home through the local file system, so
 * that tests can reach the same entries over SFTP. The constructor writes all entries, gives them
 * to the account and only then takes away the permissions of two of them; the destructor removes
 * the folder. Tests check ready() first, then use path() or tilde() to name an entry remotely. The
 * environment passed in is kept by reference and must outlive the tree.
 */
#pragma once
// A throw-away folder tree in the test account's home on the private test
// sshd (which runs on this machine): files, links (one dangling), a FIFO,
// entries the account may not read, a hostile name and, when asked, a folder
// of 10,000 entries. Made locally, handed to the account, removed afterwards.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "fixtures/sshd_env.h"

namespace orvane::testing {

class RemoteTree {
 public:
  static constexpr size_t kManyFiles = 9'000;
  static constexpr size_t kManyLinks = 1'000;
  // Holds both kinds of quotes, a command substitution and a backtick, but no slash, so it is
  // still a single file name.
  inline static const std::string kHostileName = "odd 'q' $(touch pwned) ;`x` \"d\"";

  RemoteTree(const SshdEnv& env, bool with_many) : env_(env) {
    std::random_device rd;
    // A random number plus the process id keeps test processes that run at the same time out of
    // each other's folders.
    name_ = "rfs-" + std::to_string(rd()) + std::to_string(::getpid());
    root_ = std::filesystem::path(env.get("SSH_TEST_HOME")) / name_;
    namespace fs = std::filesystem;
    fs::create_directories(root_ / "empty");
    fs::create_directories(root_ / "sub");
    write(root_ / "a.txt", "hello\n");
    write(root_ / "sub" / "inner.txt", "inner");
    write(root_ / kHostileName, "hostile");
    std::string big(10u << 20, '\0');
    // The pattern shifts by one with each 4 KiB block: byte 0 is 0 and byte 4096 is 1. A block
    // read from a nearby wrong offset therefore differs; the pattern repeats only after 1 MiB.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    big_ = big;
    write(root_ / "big.bin", big);
    fs::create_symlink("a.txt", root_ / "link-to-a");
    fs::create_directory_symlink("sub", root_ / "link-to-sub");
    fs::create_symlink("does-not-exist", root_ / "dangling");
    ::mkfifo((root_ / "fifo").c_str(), 0644);
    write(root_ / "secret.txt", "secret");
    fs::create_directories(root_ / "locked");
    if (with_many) {
      // The files come first because write() creates the "many" folder, which create_symlink would
      // not do.
      for (size_t i = 0; i < kManyFiles; ++i) write(root_ / "many" / ("f" + std::to_string(i)), "");
      for (size_t i = 0; i < kManyLinks; ++i) {
        fs::create_symlink("target-" + std::to_string(i), root_ / "many" / ("l" + std::to_string(i)));
      }
    }
    const std::string user = env.user();
    // With -h the links themselves change owner rather than their targets, one of which does not
    // exist. This runs before the modes are cleared, while "locked" can still be entered.
    chown_ok_ = std::system(("chown -R -h '" + user + "' '" + root_.string() + "'").c_str()) == 0;
    ::chmod((root_ / "secret.txt").c_str(), 0);
    ::chmod((root_ / "locked").c_str(), 0);
  }
  // The locked folder gets its permissions back first, or remove_all might be unable to enter it.
  // The error_code form keeps a failed removal from throwing out of the destructor.
  ~RemoteTree() {
    ::chmod((root_ / "locked").c_str(), 0700);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A copy would delete the same folder a second time.
  RemoteTree(const RemoteTree&) = delete;
  RemoteTree& operator=(const RemoteTree&) = delete;

  bool ready() const { return chown_ok_; }
  // The absolute remote path, and the same below "~/".
  std::string path(const std::string& rel = "") const { return rel.empty() ? root_.string() : (root_ / rel).string(); }
  std::string tilde(const std::string& rel = "") const { return "~/" + name_ + (rel.empty() ? "" : "/" + rel); }
  const std::string& big() const { return big_; }
  // For changes during a test. The new file gets the owner of the root folder, so the account can
  // use it like the rest; a group of -1 leaves the group as it is.
  void add_file(const std::string& rel) {
    write(root_ / rel, "new");
    (void)!::chown((root_ / rel).c_str(), owner_uid(), static_cast<gid_t>(-1));
  }

 private:
  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  uid_t owner_uid() const {
    struct stat st {};
    ::stat(root_.c_str(), &st);
    return st.st_uid;
  }

  const SshdEnv& env_;
  std::string name_;
  std::filesystem::path root_;
  std::string big_;
  bool chown_ok_ = false;
};

}  // namespace orvane::testing
