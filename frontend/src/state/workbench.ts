// Texts and status steps of the connection workbench, computed from state.
import { DEFAULT_LOCAL_PORT, DEFAULT_SSH_PORT, LOCAL_SERVICE_PORT, usableNumber } from "./config";
import type { ConnectionEntry, ConnectionProfile, RemoteConfig, StatusItem } from "./types";

export function connectStartLine(force: boolean, upgrade: boolean, local: boolean): string {
  if (force) return local ? "开始强制重新部署本机 Orvane Dev..." : "开始连接并强制重新部署远端 Orvane Dev...";
  if (upgrade && !local) return "开始升级远端 Orvane Dev...";
  return local ? "开始启动本机 Orvane Dev..." : "开始连接到远端（使用现有服务）...";
}

export function statusText(entry: ConnectionEntry | null | undefined, busyOnActive: boolean): string {
  if (entry) return `已连接 ${entry.profileName || entry.url}`;
  return busyOnActive ? "连接中" : "未连接";
}

export function statusItems(
  local: boolean,
  config: RemoteConfig,
  entry: ConnectionEntry | null | undefined,
  busyOnActive: boolean,
  latestLog: string,
): StatusItem[] {
  const done = Boolean(entry);
  const active = (...needles: string[]) => busyOnActive && needles.some((n) => latestLog.includes(n));
  const ssh = local
    ? `127.0.0.1:${config.localPort}`
    : config.host
      ? `${config.username || "用户"}@${config.host}:${config.port}`
      : "未配置";
  return [
    { label: local ? "本机" : "SSH", detail: ssh, active: active("连接 SSH"), done },
    {
      label: local ? "本机服务" : "远端服务",
      detail: entry ? `端口 ${entry.remotePort}` : "检测版本、健康状态和登录配置",
      active: active("检查远端安装包", "准备部署", "上传", "解压", "服务"),
      done,
    },
    { label: "本地隧道", detail: entry ? entry.url : `127.0.0.1:${config.localPort}`, active: active("已连接"), done },
  ];
}

// What "复制地址" copies for a profile without a connection.
export function profileAddress(profile: ConnectionProfile): string {
  const c = profile.config;
  if (profile.kind === "local") return `http://127.0.0.1:${usableNumber(c.localPort) ?? LOCAL_SERVICE_PORT}/`;
  if (!c.host) return "";
  return `${c.username || "user"}@${c.host}:${usableNumber(c.port) ?? DEFAULT_SSH_PORT}`;
}

export function profileSubline(profile: ConnectionProfile, entry: ConnectionEntry | undefined): string {
  if (entry) return `已连接 ${entry.url}`;
  if (profile.kind === "local") return `本机 ${profile.config.localPort}`;
  return profile.config.host || "未设置主机";
}

export function manualUrlFor(config: RemoteConfig): string {
  return `http://127.0.0.1:${usableNumber(config.localPort) ?? DEFAULT_LOCAL_PORT}/`;
}

export function entryFromLaunch(r: Partial<ConnectionEntry>, profileId: string, profileName: string): ConnectionEntry {
  const url = r.url ?? "";
  const embedUrl = r.embedUrl ?? "";
  return {
    url,
    embedUrl,
    localPort: Number(r.localPort),
    remotePort: Number(r.remotePort),
    installRoot: r.installRoot ?? "",
    log: r.log ?? "",
    profileId,
    profileName,
    remoteUrl: embedUrl || url,
  };
}

// The first 160 characters of a failure as text; an error object gives its
// type name, a colon, a blank and its message.
export function failureSnippet(reason: unknown): string {
  const text = reason instanceof Error ? `${reason.name}: ${reason.message}` : String(reason);
  return text.slice(0, 160);
}
