#pragma once
// The transfer jobs behind remote_fs_download, remote_fs_upload and
// remote_fs_delete: each works through its items strictly one after another
// on one SFTP session, checks the cancel token before every item, reports a
// RemoteFsProgress record per step on its sink and stops at the first item
// that fails. A job is the operation handed to schedule_transfer_job; it owns
// copies of everything it uses and runs on the job's own thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/remote_config.h"
#include "remote_fs/cancel.h"
#include "remote_fs/records.h"
#include "remote_fs/sftp_session.h"

namespace orvane::remote_fs {

// Receives the job's records in order. It must not block on the page and
// must swallow a failure to deliver: the job's course never depends on it.
using ProgressSink = std::function<void(const RemoteFsProgress&)>;

// What every job holds besides its items.
struct TransferJobFrame {
  RemoteConfig cfg;
  uint64_t task_id = 0;
  CancelToken token;
  ProgressSink sink;
  SftpSessionOptions options{};
};

// A job yields nothing on success (monostate: the scheduler needs a value).
using TransferJobResult = std::expected<std::monostate, RemoteFsError>;

// Downloads each remote path into `local_dir` under its last component
// (download_local_name); a name that is not a plain local file name fails
// its item with InvalidPath and the remote path.
TransferJobResult run_download_job(const TransferJobFrame& frame, const std::vector<std::string>& paths,
                                   const std::string& local_dir);

// Uploads each local path to `folder` + "/" + its final component, where
// `folder` is the upload folder text (upload_folder_text).
TransferJobResult run_upload_job(const TransferJobFrame& frame, const std::vector<std::string>& local_paths,
                                 const std::string& folder);

// Deletes the paths, folders with their contents. The empty path and those
// naming the root or the home are refused before the connection is made;
// every entry is collected before the first removal. A refusal or a failed
// collection sends no record at all.
TransferJobResult run_delete_job(const TransferJobFrame& frame, const std::vector<std::string>& paths);

}  // namespace orvane::remote_fs
