#pragma once
// The three ways the program writes a remote file (a transfer job's upload,
// desktop_fs_upload and desktop_fs_write_text), each run the same way for
// tests that put every one of them through one fault.
#include <filesystem>
#include <fstream>
#include <string>

#include "core/remote_config.h"
#include "remote_fs/cancel.h"
#include "remote_fs/desktop_fs_records.h"
#include "remote_fs/desktop_fs_text.h"
#include "remote_fs/desktop_fs_transfer.h"
#include "remote_fs/sftp_session.h"
#include "remote_fs/transfer_jobs.h"
#include "transfer_fixture.h"

namespace orvane::testing {

// What the target holds before a test's write: a failed write leaves it.
inline constexpr char kOldContent[] = "old content";

enum class WriteOp { kJobUpload, kDesktopUpload, kDesktopWrite };

inline const char* write_op_name(WriteOp op) {
  switch (op) {
    case WriteOp::kJobUpload:
      return "transfer job upload";
    case WriteOp::kDesktopUpload:
      return "desktop_fs_upload";
    case WriteOp::kDesktopWrite:
      return "desktop_fs_write_text";
  }
  return "?";
}

// Writes `content` to the remote file `target` through `op`, from a local
// file of the same name in `local_dir` where the op reads one; the error's
// display text, or "written". The desktop_fs commands take the program's
// own options and `token`'s stop token (the program's shutdown); the job
// takes `options` and `token`.
inline std::string write_target(WriteOp op, const RemoteConfig& cfg, const std::filesystem::path& target,
                                const std::filesystem::path& local_dir, const std::string& content,
                                const remote_fs::SftpSessionOptions& options = {},
                                remote_fs::CancelToken token = {}) {
  const std::filesystem::path source = local_dir / target.filename();
  std::filesystem::create_directories(local_dir);
  std::ofstream(source, std::ios::binary) << content;
  const std::string folder = target.parent_path().string();
  switch (op) {
    case WriteOp::kJobUpload: {
      Recorder rec;
      const remote_fs::TransferJobFrame frame{cfg, 1, std::move(token), rec.sink(), options};
      auto r = remote_fs::run_upload_job(frame, {source.string()}, folder);
      return r ? "written" : r.error().display();
    }
    case WriteOp::kDesktopUpload: {
      const remote_fs::DesktopFsUploadRequest req{remote_fs::RequestConfig{cfg}, source.string(), folder, {}};
      auto r = remote_fs::desktop_fs_upload(req, token.stop_token());
      return r ? "written" : display_desktop_error(r.error());
    }
    case WriteOp::kDesktopWrite: {
      auto r = remote_fs::desktop_fs_write_text(
          remote_fs::DesktopFsWriteRequest{remote_fs::RequestConfig{cfg}, target.string(), content},
          token.stop_token());
      return r ? "written" : display_desktop_error(r.error());
    }
  }
  return "?";
}

}  // namespace orvane::testing
