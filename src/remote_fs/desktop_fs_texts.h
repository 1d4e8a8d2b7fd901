#pragma once
// The texts of the desktop_fs commands that users and tests see: the log
// line heads, the refusals and the step failures. Literals that a cause
// follows end in a full-width colon (or ": " where the user reads a path),
// and the cause follows directly.

namespace orvane::remote_fs::desktop_fs_texts {

// desktop.log line heads; the values follow as "key=value" pieces.
inline constexpr char kLogList[] = "desktop_fs_list host={} path={}";
inline constexpr char kLogReadText[] = "desktop_fs_read_text host={} path={}";
inline constexpr char kLogWriteText[] = "desktop_fs_write_text host={} path={} bytes={}";
inline constexpr char kLogMkdir[] = "desktop_fs_mkdir host={} path={} name={}";
inline constexpr char kLogRename[] = "desktop_fs_rename host={} from={} to={}";
inline constexpr char kLogDelete[] = "desktop_fs_delete host={} path={} is_dir={}";
inline constexpr char kLogDownload[] = "desktop_fs_download host={} path={}";
inline constexpr char kLogUpload[] = "desktop_fs_upload host={} local={} remote_dir={}";

// The call's work could not run to its end on its thread (the program is
// shutting down); the cause follows.
inline constexpr char kTaskFailed[] = "desktop_fs task failed: ";

// Path rules.
inline constexpr char kNulInPath[] = "路径不能包含空字节";
inline constexpr char kHomeUnknown[] = "无法解析远端用户目录，不能展开 ~ 路径";
inline constexpr char kBadFileName[] = "文件名无效";

// Listing and text.
inline constexpr char kTooLarge[] = "文件超过 2 MB，请下载后查看";
inline constexpr char kNotUtf8[] = "文件不是 UTF-8 文本，无法直接预览：";
inline constexpr char kWriteFailed[] = "写入文件失败：";
inline constexpr char kFlushFailed[] = "刷新文件失败：";
inline constexpr char kCloseFailed[] = "关闭文件失败：";
inline constexpr char kWriteZero[] = "write zero";
// Only regular files are opened for reading or replaced: opening a FIFO or a
// device on the server would hang or have effects of its own.
inline constexpr char kNotRegularFile[] = "只能读取或写入普通文件";
// The staged write could not put the new content in place.
inline constexpr char kReplaceFailed[] = "替换文件失败：";

// File operations.
inline constexpr char kDeleteHome[] = "不允许删除远端用户目录";
inline constexpr char kDeleteRoot[] = "不允许删除根目录或当前目录";
inline constexpr char kTargetExists[] = "目标已存在，不会覆盖：";
inline constexpr char kDownloadDir[] = "暂不支持直接下载目录";
inline constexpr char kDownloadNotRegular[] = "只能下载普通文件";
inline constexpr char kNoDownloadFolder[] = "无法定位系统下载目录";
inline constexpr char kDefaultDownloadName[] = "orvane-dev-download";
inline constexpr char kCreateTempFailed[] = "创建下载临时文件失败：";
inline constexpr char kDownloadWriteFailed[] = "写入下载文件失败：";
inline constexpr char kDownloadFlushFailed[] = "刷新下载文件失败：";
inline constexpr char kRemoteCloseFailed[] = "关闭远端文件失败：";
inline constexpr char kLocalReadFailed[] = "读取本地文件失败: ";
inline constexpr char kUploadOnlyFiles[] = "当前只支持上传文件";
inline constexpr char kLocalNameUnknown[] = "无法识别本地文件名";
inline constexpr char kLocalOpenFailed[] = "打开本地文件失败：";
inline constexpr char kUploadWriteFailed[] = "上传写入失败：";
inline constexpr char kRemoteFlushFailed[] = "刷新远端文件失败：";

}  // namespace orvane::remote_fs::desktop_fs_texts
