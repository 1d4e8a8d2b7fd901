#pragma once
// The texts of the SSH host list sync that users, desktop.log and tests see.
// "{}" marks where fmt puts a value in.

namespace orvane::sync::texts {

// The command and its task.
inline constexpr char kCommandLog[] = "command sync_orvane_ssh_profiles base_url={}";
inline constexpr char kTaskFailed[] = "同步 SSH 机器任务执行失败: ";
inline constexpr char kShuttingDown[] = "the program is shutting down";
inline constexpr char kSyncThreadName[] = "ssh profile sync";

// Reporting of a run's outcome (desktop.log and the desktop-log event).
inline constexpr char kSummaryLine[] = "已同步 {} 个 SSH 机器到 Orvane，检测成功 {} 个，失败 {} 个";
inline constexpr char kNothingToSync[] = "没有可同步的 SSH 机器";
inline constexpr char kRunFailedLine[] = "同步 SSH 机器失败：{}";

// Failures that end a run.
inline constexpr char kClientFailed[] = "同步 SSH 机器失败: ";
inline constexpr char kListFailed[] = "读取 Orvane SSH 机器失败: ";
inline constexpr char kListParseFailed[] = "解析 Orvane SSH 机器失败: ";
inline constexpr char kUpdateFailed[] = "更新 SSH 机器 {} 失败: {}";
inline constexpr char kCreateFailed[] = "创建 SSH 机器 {} 失败: {}";
inline constexpr char kCreateParseFailed[] = "解析新建 SSH 机器 {} 失败: {}";

// The last failure of a list attempt.
inline constexpr char kListStatus4xx[] = "HTTP status client error ({}) for url ({})";
inline constexpr char kListStatus5xx[] = "HTTP status server error ({}) for url ({})";
inline constexpr char kUnknownStatus[] = "<unknown status code>";
inline constexpr char kNoCredentials[] = "desktop token 未被本机服务接受，且没有可用的平台账号密码";
inline constexpr char kLoginFailed[] = "登录 Orvane 失败: ";
inline constexpr char kLoginStatus[] = "登录 Orvane 失败: HTTP {}";
inline constexpr char kSwitchedToLogin[] = "desktop token 未被本机服务接受，已改用账号登录同步";

// One create or update request.
inline constexpr char kRequestFailed[] = "请求 Orvane SSH 机器失败: ";
inline constexpr char kRequestStatus[] = "请求 Orvane SSH 机器失败: HTTP {} for url ({})";

// Reachability checks: never the end of a run.
inline constexpr char kCheckFailed[] = "检测 SSH 机器 {} 失败: {}";
inline constexpr char kCheckStatus[] = "检测 SSH 机器 {} 失败: HTTP {} for url ({})";
inline constexpr char kCheckParseFailed[] = "解析 SSH 机器 {} 检测结果失败: {}";
inline constexpr char kCheckErrorLine[] = "SSH 机器 {} 检测异常: {}";
inline constexpr char kCheckOkLine[] = "SSH 机器 {} 检测成功";
inline constexpr char kCheckNegativeLine[] = "SSH 机器 {} 检测失败: {}";
inline constexpr char kUnreachableDetail[] = "无法连接";

// The HTTP client's side of a failure (English, like the client's own texts).
inline constexpr char kSendFailed[] = "error sending request for url ({}): {}";
inline constexpr char kBodyFailed[] = "error decoding response body: {}";
inline constexpr char kRedirectElsewhere[] = "redirect to another origin refused";

// The service's API, under the trimmed base address.
inline constexpr char kHostsPath[] = "/api/orvane/settings/ssh_hosts";
inline constexpr char kLoginPath[] = "/api/auth/login";
inline constexpr char kTokenQuery[] = "?desktop_token=";
inline constexpr char kTokenHeader[] = "X-Orvane-Desktop-Token";
inline constexpr char kSessionCookieName[] = "orvane_auth=";

// The sync API client (sync_api_request, sync_api_download).
inline constexpr char kSyncServerVariable[] = "ORVANE_DEV_SYNC_SERVER";
inline constexpr char kSyncApiPath[] = "/sync";
inline constexpr char kSyncApiRequestLog[] = "sync_api_request method={} url={} authed={}";
inline constexpr char kSyncApiRequestDoneLog[] = "sync_api_request done status={} url={}";
inline constexpr char kSyncApiDownloadLog[] = "sync_api_download method={} url={} authed={}";
inline constexpr char kSyncApiDownloadDoneLog[] = "sync_api_download done status={} url={} size={}";
inline constexpr char kPathMustStartWithSlash[] = "path must start with /";
inline constexpr char kBuildClientFailed[] = "failed to build HTTP client: ";
inline constexpr char kUnsupportedMethod[] = "unsupported method: ";
inline constexpr char kDownloadGetOnly[] = "sync_api_download supports GET only, got ";
inline constexpr char kSyncServerUnreachable[] = "sync server unreachable: ";
inline constexpr char kReadResponseBodyFailed[] = "failed to read response body: ";
inline constexpr char kReadBodyFailed[] = "failed to read body: ";
inline constexpr char kBodyTooLarge[] = "response body is larger than {} bytes";
inline constexpr char kBadPathCharacter[] = "the path holds a control character";
inline constexpr char kBadTokenCharacter[] = "the access token holds a control character";
inline constexpr char kInviteRedeemPrefix[] = "/v1/invites/";

}  // namespace orvane::sync::texts
