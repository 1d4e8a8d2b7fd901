#pragma once
// The texts of downloads into the user's download folder that the front end,
// desktop.log and the tests quote exactly. Texts with "{}" are fmt formats;
// the comment says what fills them.

namespace orvane::launch::download_texts {

inline constexpr char kDefaultFileName[] = "orvane-dev-download";
inline constexpr char kPartSuffix[] = ".part";
inline constexpr char kDownloadIdHeader[] = "X-Orvane-Download-Id";
// The paths of the service's file and archive downloads, compared whole.
inline constexpr char kFilePath[] = "/api/orvane/fs/file";
inline constexpr char kArchivePath[] = "/api/orvane/fs/archive";
// Stands in for the reason of a status code without a standard one.
inline constexpr char kUnknownStatus[] = "<unknown status code>";
inline constexpr char kTruncated[] = "...<truncated>";

// ---- Errors of desktop_download_url ------------------------------------------

inline constexpr char kInvalidUrl[] = "下载地址无效: {}";  // the parser's reason
inline constexpr char kNotAllowed[] = "桌面端只允许下载 Orvane Dev 文件接口";
inline constexpr char kBuildClientFailed[] = "failed to build HTTP client: {}";  // the client's text
inline constexpr char kRequestFailed[] = "下载请求失败: {}";                      // the client's text
inline constexpr char kHttpStatus[] = "下载请求失败: HTTP {}";                    // code and reason
inline constexpr char kNoDownloadDir[] = "无法定位系统下载目录";
inline constexpr char kMkdirFailed[] = "创建下载目录失败: {}: {}";          // folder, I/O text
inline constexpr char kCreateFailed[] = "创建下载临时文件失败: {}: {}";     // temporary path, I/O text
inline constexpr char kReadFailed[] = "读取下载内容失败: {}";               // the client's text
inline constexpr char kWriteFailed[] = "写入下载临时文件失败: {}";          // I/O text
inline constexpr char kRenameFailed[] = "保存下载文件失败: {}: {}";         // final path, I/O text
inline constexpr char kTaskFailed[] = "下载任务执行失败: ";                 // followed by the cause
inline constexpr char kErrorBodyUnreadable[] = "<failed to read error body: {}>";

// ---- desktop.log lines of desktop_download_url --------------------------------
// Every URL in them has passed through redact_url_for_log.

inline constexpr char kLogReject[] = "desktop_download_url reject id={} url={}";
inline constexpr char kLogStart[] = "desktop_download_url start id={} url={} filename={}";
inline constexpr char kLogRequestError[] = "desktop_download_url request_error id={} url={} error={}";
inline constexpr char kLogResponse[] = "desktop_download_url response id={} status={} content_length={}";
inline constexpr char kLogHttpError[] = "desktop_download_url http_error id={} status={} body={}";
inline constexpr char kLogMkdirError[] = "desktop_download_url mkdir_error id={} dir={} error={}";
inline constexpr char kLogDestination[] = "desktop_download_url destination id={} path={} part={}";
inline constexpr char kLogCreateError[] = "desktop_download_url create_error id={} part={} error={}";
inline constexpr char kLogWriteError[] = "desktop_download_url write_error id={} part={} bytes={} error={}";
inline constexpr char kLogRenameError[] = "desktop_download_url rename_error id={} part={} path={} error={}";
inline constexpr char kLogDone[] = "desktop_download_url done id={} bytes={} path={}";

// ---- desktop.log lines of webview downloads -------------------------------------

inline constexpr char kLogWebviewRequested[] = "remote download requested url={} destination={}";
inline constexpr char kLogWebviewOverride[] = "remote download destination override {}";
inline constexpr char kLogWebviewFinished[] = "remote download finished url={} path={} success={}";

}  // namespace orvane::launch::download_texts
