// The three remote writes (remote_fs_upload, desktop_fs_upload,
// desktop_fs_write_text) over an existing file keep what the file owns: its
// owner, group, mode and links. As root (a variant sshd of the test's own
// that admits root by key), a file of another owner must stay that owner's;
// as the account, a file in a group of another, a file with a second link,
// and a file in a folder that takes no new file are written in place.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>

#include "remote_write_ops.h"
#include "sshd_variant.h"
#include "transfer_fixture.h"

namespace orvane::remote_fs {
namespace {

namespace fs = std::filesystem;
using orvane::testing::RemoteDir;
using orvane::testing::SshdVariant;
using orvane::testing::TempHome;

// Debian's nobody and nogroup: an owner and a group the account is not.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

using orvane::testing::WriteOp;
constexpr WriteOp kWriters[] = {WriteOp::kJobUpload, WriteOp::kDesktopUpload, WriteOp::kDesktopWrite};

struct Owned {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  ino_t inode = 0;
};

Owned owned(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {st.st_uid, st.st_gid, st.st_mode & 07777, st.st_nlink, st.st_ino};
}

class RemoteWriteOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = orvane::testing::load_sshd_env();
    ASSERT_TRUE(env_) << "no test sshd: run through ctest (fixture sshd) or set ORVANE_SSHD_ENV";
    remote_ = std::make_unique<RemoteDir>(*env_);
    const passwd* pw = ::getpwnam(env_->user().c_str());
    ASSERT_NE(pw, nullptr);
    account_uid_ = pw->pw_uid;
    account_gid_ = pw->pw_gid;
  }

  RemoteConfig account_cfg() const {
    return orvane::testing::sshd_config(*env_, std::nullopt, env_->get("SSH_KEY_ED25519"));
  }

  // Overwrites the remote file `target` with `content` through `w`; empty,
  // or the error's text.
  std::string overwrite(WriteOp w, const RemoteConfig& cfg, const fs::path& target, const std::string& content) {
    const std::string outcome =
        orvane::testing::write_target(w, cfg, target, home_.path() / std::to_string(++runs_), content);
    return outcome == "written" ? "" : outcome;
  }

  std::optional<orvane::testing::SshdEnv> env_;
  TempHome home_;
  std::unique_ptr<RemoteDir> remote_;
  uid_t account_uid_ = 0;
  gid_t account_gid_ = 0;
  int runs_ = 0;
};

TEST_F(RemoteWriteOwner, AnOverwrittenFileKeepsItsOwnerGroupModeAndLinks) {
  // Files of other owners and groups are made by chown, which needs root.
  const bool root = ::geteuid() == 0;
  std::optional<SshdVariant> root_sshd;
  // Root's start-up files belong to the machine, not to the test (and may be
  // slow): a home of the test's own keeps the login shell off them.
  if (root) {
    root_sshd.emplace(*env_, std::vector<std::string>{"Subsystem sftp internal-sftp", "SetEnv HOME=@PEER@"}, "root");
  }
  RemoteConfig root_cfg = account_cfg();
  root_cfg.username = "root";
  if (root_sshd) root_cfg.port = root_sshd->port();

  struct Case {
    const char* what;
    bool as_root;
    bool foreign_owner;  // nobody instead of the account
    bool foreign_group;  // nogroup instead of the account's group
    mode_t mode;
    bool second_link;
    mode_t folder_mode;
  };
  const Case kCases[] = {
      {"as root, a file of another owner", true, true, true, 0640, false, 0755},
      {"as root, a file of another owner with two links", true, true, true, 0640, true, 0755},
      {"a file in a group of another", false, false, true, 0640, false, 0755},
      {"a file with two links", false, false, false, 0600, true, 0755},
      {"a folder that takes no new file", false, false, false, 0644, false, 0555},
  };
  int n = 0;
  for (const auto& c : kCases) {
    if ((c.as_root || c.foreign_group) && !root) continue;
    for (WriteOp w : kWriters) {
      SCOPED_TRACE(std::string(c.what) + ", " + orvane::testing::write_op_name(w));
      const std::string folder = "case-" + std::to_string(++n);
      remote_->write(folder + "/file.txt", "old content");
      const fs::path file = remote_->local() / folder / "file.txt";
      if (root) {
        ASSERT_EQ(::chown(file.c_str(), c.foreign_owner ? kNobody : account_uid_,
                          c.foreign_group ? kNogroup : account_gid_),
                  0);
      }
      ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
      if (c.second_link) fs::create_hard_link(file, file.parent_path() / "other-name");
      ASSERT_EQ(::chmod(file.parent_path().c_str(), c.folder_mode), 0);
      const Owned before = owned(file);

      EXPECT_EQ(overwrite(w, c.as_root ? root_cfg : account_cfg(), file, "new content"), "");
      EXPECT_EQ(orvane::testing::read_file(file), "new content");
      const Owned after = owned(file);
      EXPECT_EQ(after.uid, before.uid);
      EXPECT_EQ(after.gid, before.gid);
      EXPECT_EQ(after.mode, before.mode);
      EXPECT_EQ(after.links, before.links);
      if (c.second_link) {
        EXPECT_EQ(after.inode, before.inode);
        EXPECT_EQ(orvane::testing::read_file(file.parent_path() / "other-name"), "new content");
      }
      ::chmod(file.parent_path().c_str(), 0755);
      // Nothing but the file (and its second name) is left in the folder.
      const std::vector<std::string> names = c.second_link ? std::vector<std::string>{"file.txt", "other-name"}
                                                           : std::vector<std::string>{"file.txt"};
      EXPECT_EQ(orvane::testing::names_in(file.parent_path()), names);
    }
  }
}

}  // namespace
}  // namespace orvane::remote_fs
