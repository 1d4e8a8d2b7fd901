#pragma once
// The texts of the remote file transfers (download, upload, delete) and of
// the thumbnails that users and tests see. Each is the payload of a
// RemoteFsError kind; the kind's label goes in front of it.

namespace orvane::remote_fs::transfer_texts {

// Download: the local side (Transfer).
inline constexpr char kCreateLocalDirFailed[] = "无法创建本地目录: ";
inline constexpr char kWriteLocalFailed[] = "写入本地文件失败: ";

// Upload (Transfer).
inline constexpr char kReadLocalFailed[] = "读取本地文件失败: ";
inline constexpr char kSftpWriteFailed[] = "SFTP 写入失败: ";
inline constexpr char kSftpFlushFailed[] = "SFTP flush 失败: ";
// After kSftpFlushFailed and the target: the last WRITEs were not all
// answered with success, so the upload's data did not all arrive.
inline constexpr char kNotAllWritten[] = "数据未全部写入，上传失败: ";
inline constexpr char kSftpCloseFailed[] = "SFTP 关闭失败: ";
// The complete temporary file could not take the target's place.
inline constexpr char kReplaceFailed[] = "SFTP 替换目标文件失败: ";
// Only regular local files are uploaded: reading a FIFO could wait forever.
inline constexpr char kLocalNotRegular[] = "不是普通文件";

// Delete (InvalidPath): asked before anything is sent to the server.
inline constexpr char kDeleteRefused[] = "拒绝删除根目录或用户主目录: ";
inline constexpr char kDeleteEmptyPath[] = "拒绝删除空路径";

// Thumbnails (Remote).
inline constexpr char kNoThumbnailTool[] = "远端缺少 magick / convert / ffmpeg，无法生成缩略图";
// A candidate's channel stayed silent too long (never reaches the caller).
inline constexpr char kRemoteCommandTimeout[] = "远端命令执行超时";
// A candidate printed more than the output cap (never reaches the caller).
inline constexpr char kThumbnailTooLarge[] = "thumbnail output too large";

}  // namespace orvane::remote_fs::transfer_texts
