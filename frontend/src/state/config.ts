// Building, comparing and converting connection records and profiles.
import type {
  CommandConfig,
  ConnectionProfile,
  DesktopSshProfile,
  GlobalAuth,
  LocalCommandConfig,
  ProfileKind,
  RemoteConfig,
} from "./types";

export const DEFAULT_SSH_PORT = 22;
export const DEFAULT_REMOTE_PORT = 8787;
export const DEFAULT_LOCAL_PORT = 32777;
export const LOCAL_SERVICE_PORT = 8787;

export const defaultConfig: RemoteConfig = Object.freeze({
  host: "",
  port: DEFAULT_SSH_PORT,
  username: "",
  password: "",
  privateKey: "",
  installRoot: "~/.orvane-dev",
  remotePort: DEFAULT_REMOTE_PORT,
  localPort: DEFAULT_LOCAL_PORT,
  authUsername: "",
  authPassword: "",
}) as RemoteConfig;

const kStringFields = ["host", "username", "password", "privateKey", "installRoot", "authUsername", "authPassword"] as const;
const kNumberFields = ["port", "remotePort", "localPort"] as const;

// A number other than 0 and NaN, else undefined ("2222" → 2222; "", "abc", 0 → undefined).
export function usableNumber(value: unknown): number | undefined {
  const n = Number(value);
  return n === 0 || Number.isNaN(n) ? undefined : n;
}

// Completes a partial or foreign record: non-empty strings and usable numbers
// are kept, everything else takes the default.
export function normalizeConfig(partial?: unknown): RemoteConfig {
  const source = (partial && typeof partial === "object" ? partial : {}) as Record<string, unknown>;
  const out = { ...defaultConfig };
  for (const key of kStringFields) {
    const v = source[key];
    if (typeof v === "string" && v !== "") out[key] = v;
  }
  for (const key of kNumberFields) {
    const n = usableNumber(source[key]);
    if (n !== undefined) out[key] = n;
  }
  return out;
}

export function profileDisplayName(config: Pick<RemoteConfig, "username" | "host">): string {
  if (config.username && config.host) return `${config.username}@${config.host}`;
  if (config.host) return config.host;
  return "默认连接";
}

// The name the lists and menus show: a name cleared in the form stays empty
// until the next write-back, and meanwhile the display name stands in.
export function profileShownName(profile: { name: string; config: Pick<RemoteConfig, "username" | "host"> }): string {
  return profile.name.trim() ? profile.name : profileDisplayName(profile.config);
}

// Milliseconds, "-", and the hex digits after the point of a random fraction.
export function newProfileId(): string {
  const fraction = Math.random().toString(16).split(".")[1] ?? "0";
  return `${Date.now()}-${fraction}`;
}

export function createProfile(config: Partial<RemoteConfig> = defaultConfig, name?: string, kind: ProfileKind = "ssh"): ConnectionProfile {
  const normalized = normalizeConfig(config);
  return { id: newProfileId(), name: name ?? profileDisplayName(normalized), kind, config: normalized };
}

export function withGlobalAuth(config: RemoteConfig, auth: GlobalAuth): RemoteConfig {
  return normalizeConfig({ ...config, authUsername: auth.username, authPassword: auth.password });
}

const emptyToNull = (value: string): string | null => (value ? value : null);

export function toCommandConfig(config: RemoteConfig): CommandConfig {
  return {
    host: config.host ?? "",
    port: usableNumber(config.port) ?? DEFAULT_SSH_PORT,
    username: config.username ?? "",
    password: emptyToNull(config.password ?? ""),
    privateKey: emptyToNull(config.privateKey ?? ""),
    installRoot: config.installRoot ?? "",
    remotePort: usableNumber(config.remotePort) ?? DEFAULT_REMOTE_PORT,
    localPort: usableNumber(config.localPort) ?? DEFAULT_LOCAL_PORT,
    authUsername: emptyToNull(config.authUsername ?? ""),
    authPassword: emptyToNull(config.authPassword ?? ""),
  };
}

export function toLocalConfig(config: RemoteConfig): LocalCommandConfig {
  return {
    installRoot: config.installRoot || "~/.orvane-dev",
    localPort: usableNumber(config.localPort) ?? LOCAL_SERVICE_PORT,
    authUsername: emptyToNull(config.authUsername ?? ""),
    authPassword: emptyToNull(config.authPassword ?? ""),
  };
}

// The `profiles` argument: every profile with the web login; `override`
// replaces one profile's stored configuration (the one being edited or connected).
export function profilesForCommand(
  profiles: ConnectionProfile[],
  auth: GlobalAuth,
  override?: { id: string; config: RemoteConfig },
): DesktopSshProfile[] {
  return profiles.map((p) => {
    const config = override && p.id === override.id ? override.config : p.config;
    return { name: p.name, kind: p.kind ?? "ssh", config: toCommandConfig(withGlobalAuth(config, auth)) };
  });
}

// The first port from 32777 + offset, counting up, that no profile uses.
export function nextFreeLocalPort(profiles: ConnectionProfile[], offset: number): number {
  const used = new Set(profiles.map((p) => usableNumber(p.config.localPort) ?? DEFAULT_LOCAL_PORT));
  let candidate = DEFAULT_LOCAL_PORT + offset;
  while (used.has(candidate)) candidate += 1;
  return candidate;
}

// Equal keys denote the same SSH target.
export function hostMatchKey(config: Pick<RemoteConfig, "host" | "username" | "port">): string {
  const host = String(config.host ?? "").trim().toLowerCase();
  const user = String(config.username ?? "").trim().toLowerCase();
  const port = usableNumber(config.port) ?? DEFAULT_SSH_PORT;
  return `${host}\n${user}\n${port}`;
}

export function isSshConfigComplete(config: RemoteConfig): boolean {
  return Boolean(config.host?.trim() && config.username?.trim() && config.installRoot?.trim());
}

export function canConnectWith(kind: ProfileKind | undefined, config: RemoteConfig): boolean {
  if (kind === "local") return Boolean(config.installRoot?.trim()) && usableNumber(config.localPort) !== undefined;
  return isSshConfigComplete(config);
}

export function serviceAddress(localPort: number): string {
  return `http://127.0.0.1:${usableNumber(localPort) ?? DEFAULT_LOCAL_PORT}/`;
}
