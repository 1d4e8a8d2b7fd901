// Cloud SSH hosts of the signed-in account: the list and create requests and
// the pure rules for comparing, pushing and importing hosts. Only the host
// description travels; passwords and key contents stay on this machine.
import { defaultConfig, hostMatchKey, nextFreeLocalPort, normalizeConfig } from "../state/config";
import type { ConnectionProfile, RemoteConfig } from "../state/types";
import { authedFetch } from "./syncApi";

export interface CloudHostPayload {
  display_name?: string;
  hostname?: string;
  port?: number;
  username?: string;
  auth_type?: "key" | "password" | string;
  identity_file_path?: string;
}

export interface CloudSshHost {
  id: string;
  rev: number;
  deleted_at?: string | null;
  payload?: CloudHostPayload | null;
}

export async function listCloudHosts(cursor = 0): Promise<CloudSshHost[]> {
  const reply = (await authedFetch("GET", `/ssh_hosts?since_cursor=${cursor}`)) as { hosts?: unknown } | null;
  return Array.isArray(reply?.hosts) ? (reply.hosts as CloudSshHost[]) : [];
}

export function createCloudHost(payload: CloudHostPayload): Promise<unknown> {
  return authedFetch("POST", "/ssh_hosts", { payload, schema_version: 1 });
}

const positivePort = (port: unknown): number => (typeof port === "number" && port > 0 ? port : 22);

export function cloudHostKey(payload: CloudHostPayload | null | undefined): string {
  const p = payload ?? {};
  const host = String(p.hostname ?? "").trim().toLowerCase();
  const user = String(p.username ?? "").trim().toLowerCase();
  return `${host}\n${user}\n${positivePort(p.port)}`;
}

export const liveHosts = (hosts: CloudSshHost[]) => hosts.filter((h) => !h.deleted_at);

// Local SSH profiles with a host that no live cloud host describes, in profile order.
export function pushCandidates(profiles: ConnectionProfile[], hosts: CloudSshHost[]): ConnectionProfile[] {
  const known = new Set(liveHosts(hosts).map((h) => cloudHostKey(h.payload)));
  return profiles.filter((p) => p.kind !== "local" && p.config.host.trim() !== "" && !known.has(hostMatchKey(p.config)));
}

// Only a tilde path under the home folder is shared, never an absolute one.
export function identityPathFor(privateKey: string): string | undefined {
  const path = (privateKey ?? "").trim();
  if (!/^~\/[A-Za-z0-9._\-/]+$/.test(path)) return undefined;
  if (path.split("/").some((segment) => segment === "..")) return undefined;
  return path;
}

export function payloadForProfile(profile: ConnectionProfile): CloudHostPayload {
  const c = profile.config;
  const payload: CloudHostPayload = {
    display_name: profile.name,
    hostname: c.host,
    port: c.port,
    username: c.username,
    auth_type: c.privateKey ? "key" : "password",
  };
  const identity = identityPathFor(c.privateKey);
  if (identity !== undefined) payload.identity_file_path = identity;
  return payload;
}

export function hostCardTitle(host: CloudSshHost): string {
  const p = host.payload ?? {};
  return p.display_name || p.hostname || `host-${String(host.id ?? "").slice(0, 8)}`;
}

export function hostAddress(host: CloudSshHost): string {
  const p = host.payload ?? {};
  if (!p.hostname) return `(rev ${host.rev})`;
  const user = p.username ? `${p.username}@` : "";
  const port = p.port && p.port !== 22 ? `:${p.port}` : "";
  return `${user}${p.hostname}${port}`;
}

export function isHostLocal(host: CloudSshHost, profiles: ConnectionProfile[]): boolean {
  const p = host.payload ?? {};
  const key = hostMatchKey(
    normalizeConfig({ ...defaultConfig, host: p.hostname ?? "", port: typeof p.port === "number" ? p.port : 22, username: p.username ?? "" }),
  );
  return profiles.some((profile) => hostMatchKey(profile.config) === key);
}

export type ImportPlan =
  | { kind: "missing-host" }
  | { kind: "exists"; status: string }
  | { kind: "add"; config: RemoteConfig; name: string; status: string };

export function planHostImport(host: CloudSshHost, profiles: ConnectionProfile[]): ImportPlan {
  const p = host.payload ?? {};
  const hostname = String(p.hostname ?? "").trim();
  if (!hostname) return { kind: "missing-host" };
  const username = String(p.username ?? "").trim();
  const config = normalizeConfig({
    ...defaultConfig,
    host: hostname,
    port: positivePort(p.port),
    username,
    privateKey: typeof p.identity_file_path === "string" ? p.identity_file_path.trim() : "",
    localPort: nextFreeLocalPort(profiles, profiles.length),
  });
  const key = hostMatchKey(config);
  if (profiles.some((profile) => hostMatchKey(profile.config) === key)) {
    return { kind: "exists", status: `${p.display_name || hostname} 已存在于本机 profile，跳过` };
  }
  const name = String(p.display_name ?? "").trim() || (username ? `${username}@${hostname}` : hostname);
  return { kind: "add", config, name, status: `已导入 ${name} 到本机连接列表` };
}

export function listedStatus(count: number, now = new Date()): string {
  return `已同步 · ${now.toLocaleTimeString()} · ${count === 0 ? "云端暂无 SSH 主机" : `${count} 个主机`}`;
}
