#pragma once
// The texts of SSH access that callers, the front end and tests quote exactly.

namespace orvane::ssh::texts {

// Authentication on the blocking stack.
inline constexpr char kNoKeyNoPassword[] = "未找到默认 SSH 私钥，请填写 SSH 密码或私钥路径。";
inline constexpr char kKeysTriedNeedPassword[] = "SSH 认证失败：已尝试私钥登录，请填写密码后重试。";
inline constexpr char kAuthFailedPrefix[] = "SSH 认证失败：";
inline constexpr char kAuthFailedCheckConfig[] = "SSH 认证失败，请检查 SSH 配置。";
inline constexpr char kKeyLoginFailed[] = "私钥登录失败：";
inline constexpr char kKeyPassphraseLoginFailed[] = "私钥口令登录失败：";
inline constexpr char kPasswordLoginFailed[] = "密码登录失败：";
// Joins the attempt errors (full-width semicolon, no blanks).
inline constexpr char kAttemptSeparator[] = "；";

// Host keys. Each is followed by the host as known_hosts writes it.
inline constexpr char kHostKeyChangedPrefix[] = "主机密钥已变更: ";
inline constexpr char kHostKeyChangedSuffix[] =
    " 的 SSH 主机密钥与 ~/.ssh/known_hosts 中记录的不一致，已拒绝连接。";
inline constexpr char kHostKeyRevokedPrefix[] = "主机密钥已吊销: ";
inline constexpr char kHostKeyRevokedSuffix[] =
    " 出示的 SSH 主机密钥在 ~/.ssh/known_hosts 中标记为 @revoked，已拒绝连接。";
// Followed by the path and the cause.
inline constexpr char kKnownHostsUnreadable[] = "无法读取 SSH 已知主机文件，已拒绝连接: ";
inline constexpr char kKnownHostsUnwritable[] = "无法写入 SSH 已知主机文件，已拒绝连接: ";
inline constexpr char kNoHomeForKnownHosts[] = "无法定位本机用户目录，无法核对 SSH 主机密钥，已拒绝连接。";

// A server that stopped answering while a step of ours waited for it:
// followed by what the step waited for (kWait... below, or a caller's own),
// then how long nothing came from it, or how many keepalive requests it left
// unanswered meanwhile.
// A connection attempt that failed, in both stacks: the prefix, the host and
// port it went to (host_port_text), then ": " and the cause.
inline constexpr char kConnectFailedPrefix[] = "cannot connect to ";
inline constexpr char kResolveFailedPrefix[] = "failed to lookup address information for ";
inline constexpr char kNoAddressPrefix[] = "could not resolve to any addresses: ";
// Something answered on the port, but not with an SSH identification (a web
// server, say): the prefix, the host and port, the suffix.
inline constexpr char kNotSshServerPrefix[] = "the service at ";
inline constexpr char kNotSshServerSuffix[] = " is not an SSH server: it answered without an SSH identification";
// OpenSSH's sshd turns a connection away with this line, and no
// identification, while too many connections are logging in at once (past
// its MaxStartups): an SSH server that is busy, not another service. The
// text: the prefix, the host and port, the suffix.
inline constexpr char kSshdTurnedAwayLine[] = "Exceeded MaxStartups";
inline constexpr char kTurnedAwayPrefix[] = "the SSH server at ";
inline constexpr char kTurnedAwaySuffix[] =
    " turned the connection away before its greeting: too many connections are logging in at once (Exceeded "
    "MaxStartups)";

inline constexpr char kServerStoppedAnswering[] = "SSH server stopped answering while waiting for ";
inline constexpr char kWaitServerAnswer[] = "its answer";
inline constexpr char kWaitHandshake[] = "the SSH handshake";
inline constexpr char kWaitLogin[] = "the SSH login";
inline constexpr char kWaitNewChannel[] = "a new channel to open";
inline constexpr char kWaitRemoteCommand[] = "a remote command";

// Remote commands.
inline constexpr char kRemoteHomeFailed[] = "failed to resolve remote home: ";
// Followed by the signal name, ": " and the command's whole output.
inline constexpr char kKilledBySignal[] = "remote command was killed by signal ";

// Terminal.
inline constexpr char kTerminalIdRequired[] = "SSH terminal id is required";
inline constexpr char kTerminalInputNotBase64[] = "SSH terminal input is not valid base64: ";
inline constexpr char kTerminalNotConnected[] = "SSH 终端未连接";
inline constexpr char kTerminalInputClosed[] = "SSH 终端输入通道已关闭";
inline constexpr char kTerminalResizeClosed[] = "SSH 终端 resize 通道已关闭";
inline constexpr char kTerminalThreadFailed[] = "failed to start the SSH terminal thread: ";

inline constexpr char kStatusConnecting[] = "connecting";
inline constexpr char kStatusConnected[] = "connected";
inline constexpr char kStatusClosed[] = "closed";
inline constexpr char kStatusError[] = "error";
inline constexpr char kMessageConnecting[] = "正在连接 SSH...";
inline constexpr char kMessageConnected[] = "SSH 终端已连接";
inline constexpr char kMessageClosed[] = "SSH 终端已断开";

inline constexpr char kEventTerminalOutput[] = "ssh-terminal-output";
inline constexpr char kEventTerminalStatus[] = "ssh-terminal-status";

}  // namespace orvane::ssh::texts
