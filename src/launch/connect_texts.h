#pragma once
// The texts of connect_and_launch, upgrade_remote_server and their connect
// flow that desktop.log, the front end and the tests quote exactly. Texts
// with "{}" are fmt formats; the comment says what fills them. The front end
// follows the flow by two of them: the SSH step is active while the last line
// contains "连接 SSH", and the tunnel step is done once a line contains
// "已连接".

namespace orvane::launch::connect_texts {

// Command lines: host, remote port, local port, mode name; host, mode name.
inline constexpr char kLogConnectCommand[] = "command connect_and_launch host={} remote_port={} local_port={} mode={}";
inline constexpr char kLogUpgradeCommand[] = "command upgrade_remote_server host={} mode={}";

// A blocking task that could not run or did not end normally; followed by
// the cause.
inline constexpr char kConnectTaskFailed[] = "连接任务执行失败: ";
inline constexpr char kUpgradeTaskFailed[] = "升级任务执行失败: ";

// The flow. Host, SSH port, remote port, local port, mode name; milliseconds
// and the resolved install root; milliseconds and url.
inline constexpr char kLogFlowBegin[] = "connect flow begin host={} ssh_port={} remote_port={} local_port={} mode={}";
inline constexpr char kConnectingSsh[] = "连接 SSH...";
inline constexpr char kSshStep[] = "SSH 连接";
inline constexpr char kLogInstallRootResolved[] = "远端安装路径解析完成，用时 {}ms install_root={}";
inline constexpr char kEnsureStep[] = "远端安装/复用检查";
inline constexpr char kLogFlowReady[] = "connect flow ready elapsed={}ms url={}";
// url.
inline constexpr char kConnected[] = "已连接：{}";

// The launch result's addresses: local port; url and desktop token.
inline constexpr char kUrl[] = "http://127.0.0.1:{}/";
inline constexpr char kEmbedUrl[] = "{}?desktop_token={}";

}  // namespace orvane::launch::connect_texts
