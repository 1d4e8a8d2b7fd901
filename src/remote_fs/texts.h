#pragma once
// The texts of the remote file system that users and tests see. Each error
// label ends in an ASCII colon and one blank; the payload follows it.

namespace orvane::remote_fs::texts {

// RemoteFsError display texts.
inline constexpr char kCancelled[] = "操作已取消";
inline constexpr char kNotFoundPrefix[] = "路径不存在: ";
inline constexpr char kPermissionDeniedPrefix[] = "权限不足: ";
inline constexpr char kInvalidPathPrefix[] = "路径不合法: ";
inline constexpr char kRemotePrefix[] = "远端错误: ";
inline constexpr char kTransferPrefix[] = "传输错误: ";

// What classify_remote_error looks for in an SFTP client error text.
inline constexpr char kNoSuchFileMarker[] = "No such file";
inline constexpr char kNotFoundMarker[] = "not found";
inline constexpr char kPermissionDeniedMarker[] = "Permission denied";

// The session opener (shared with the desktop_fs commands).
inline constexpr char kHomeTimeout[] = "解析远端 HOME 超时";
inline constexpr char kHomeUnresolved[] = "无法解析远端用户目录";
// The home probe: the remote shell expands the variable.
inline constexpr char kHomeCommand[] = "printf %s \"$HOME\"";

// A head read of something that is neither a regular file nor a directory
// (a FIFO or a device would make the server wait forever on open).
inline constexpr char kNotRegularFile[] = "Failure: not a regular file";
// A read answered with no data where the file, as it was when opened, still
// had bytes: taken for the end, it would pass a cut file off as complete.
inline constexpr char kEmptyReadBeforeEnd[] = "Failure: no data before the end of the file";

// A replace that removed the old file and then could not rename the new one
// into its place: where the new content is (its path follows).
inline constexpr char kNewContentKeptAt[] = "；原文件已删除，新内容保存在 ";
// A failed write whose hidden temporary file the server could not be asked
// to remove (neither on the write's connection nor on a new one): the
// file's full remote path follows.
inline constexpr char kTemporaryLeftAt[] = "；临时文件未能删除，仍在 ";

// An SFTP request whose reply, or whose taking of our data, did not come
// within the response time-out; what waited follows in brackets.
inline constexpr char kServerStoppedAnswering[] = "Timeout: the SFTP server stopped answering";

// A WRITE that the server answered with a failure status (OpenSSH's server
// answers a full disk with "Failure"): the offset, then the status.
inline constexpr char kWriteRefusedAt[] = "the server refused the write at offset {}: {}";

// The scheduler.
inline constexpr char kSchedulerJoinFailed[] = "scheduler join failed: ";
// A job still waiting for its permit when the program shuts down.
inline constexpr char kShuttingDown[] = "the program is shutting down";

// remote_fs_filetype.
inline constexpr char kBase64DecodeFailed[] = "bytes_b64 decode failed: ";

}  // namespace orvane::remote_fs::texts
