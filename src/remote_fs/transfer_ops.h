#pragma once
// The backend operations of the transfer jobs: download one remote file into
// a local folder, upload one local file to a remote path, remove one remote
// file or directory, and collect the entries of a delete.
//
// One job reuses one SSH connection and SFTP session (JobSession) for all its
// items instead of logging in again per item. Every operation runs under the
// job's cancel token (race_against_token): the session is opened with the
// token's stop token, so a cancel shuts the connection down at once and the
// operation yields Cancelled. All of them block the calling thread (the
// job's own thread) and are called from it only.
//
// Safe forms: files stream through a bounded window (transfer_stream.h); a
// download goes to a temporary file created exclusively beside its final
// name and takes a name that is free, never replacing or truncating a local
// file; an upload is written like every remote write (remote_write.h):
// through a temporary file beside the target that replaces it only when
// complete, or in place where a replace would lose the target's owner, group
// or other links; only regular files are read on either side.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/remote_config.h"
#include "remote_fs/cancel.h"
#include "remote_fs/records.h"
#include "remote_fs/sftp_session.h"

namespace orvane::remote_fs {

class JobSession {
 public:
  JobSession(RemoteConfig cfg, CancelToken token, SftpSessionOptions options = {})
      : cfg_(std::move(cfg)), token_(std::move(token)), options_(options) {}

  // The open session, opened on first use with the token's stop token.
  // Error: Transfer with the opener's display text.
  std::expected<SftpSessionContext*, RemoteFsError> get();
  // Up to `count` further SFTP clients on the open session's connection, for
  // downloads that read through several channels (transfer_stream.h); opened
  // on first use and kept for the session. Fewer (none at all when no
  // session is open) when the server refuses a channel: the download then
  // reads through those it has. Refused ones are not asked for again.
  std::vector<SftpClient*> extra_readers(size_t count);
  // Ends the SFTP session politely when one is open; the outcome is ignored.
  void close();
  // Removes a file that a failed or cancelled operation left behind (a
  // write's temporary file) wherever the server can still be reached
  // (remove_left_temporary): on the session's connection while it lives,
  // else on a connection of its own. Ends within options.cleanup_bound (our
  // bytes' crossing of a slow link ahead of it not counted) and may shut
  // the session's connection, so it comes last in a failed job. True when
  // the file is gone.
  bool remove_left_temporary(const std::string& path);
  const CancelToken& token() const { return token_; }

 private:
  RemoteConfig cfg_;
  CancelToken token_;
  SftpSessionOptions options_;
  std::optional<SftpSessionContext> session_;
  std::vector<std::unique_ptr<SftpClient>> extra_readers_;
  bool extra_reader_refused_ = false;
};

// Copies the remote regular file at `remote_path` (resolved against the home)
// into `local_dir` (created when missing) under `name`, or the next free
// numbered name when that is taken. Returns the local path written.
std::expected<std::filesystem::path, RemoteFsError> sftp_download_file(JobSession& session,
                                                                       const std::string& remote_path,
                                                                       const std::filesystem::path& local_dir,
                                                                       const std::string& name);

// Copies the local regular file `local_path` to `remote_path` (resolved
// against the home). The local file is opened before any connection is made.
std::expected<void, RemoteFsError> sftp_upload_file(JobSession& session, const std::string& local_path,
                                                    const std::string& remote_path);

// SFTP REMOVE / RMDIR of the resolved path.
std::expected<void, RemoteFsError> sftp_remove_file(JobSession& session, const std::string& remote_path);
std::expected<void, RemoteFsError> sftp_remove_dir(JobSession& session, const std::string& remote_path);

// One entry of a delete: its path as the job reports it, and whether it is
// a directory (removed with RMDIR, after everything inside it).
struct DeleteItem {
  std::string path;
  bool is_dir = false;
  bool operator==(const DeleteItem&) const = default;
};

// Examines each path without following a final link (LSTAT) and walks the
// directories among them, children in listing order before their directory.
// Refuses (InvalidPath, nothing removed) the root, the home and whatever
// resolves to them. The walk keeps its own stack, so depth costs no
// recursion.
std::expected<std::vector<DeleteItem>, RemoteFsError> collect_delete_items(JobSession& session,
                                                                         const std::vector<std::string>& paths);

}  // namespace orvane::remote_fs
