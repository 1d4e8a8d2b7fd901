// The SSH terminal's user-visible texts, in one place for code and tests.
export const T = {
  notConnected: "未连接",
  connecting: "正在连接 SSH...",
  connected: "SSH 终端已连接",
  startFailed: "连接失败",
  disconnecting: "正在断开...",
  disconnected: "已断开",
  localNeedsNoTerminal: "本机服务不需要 SSH 终端",
  fillHostFirst: "请先填写 SSH 主机和用户名",
  startLogPrefix: "开始创建 SSH 终端：",
  startSent: "SSH 终端创建请求已发送",
  startFailedLogPrefix: "SSH 终端创建失败：",
} as const;
