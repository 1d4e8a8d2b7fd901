// Local-storage keys of the shell, what each holds, and their loaders.
// No password ever goes through here: the writers empty every secret field,
// secrets go through the secret commands (see secrets.ts).
import { createProfile, normalizeConfig, usableNumber } from "./config";
import type { ConnectionEntry, ConnectionProfile, RemoteConfig } from "./types";

export const STORAGE_KEYS = {
  profiles: "orvane-dev-desktop-ssh-profiles",
  activeProfile: "orvane-dev-desktop-active-profile",
  connections: "orvane-dev-desktop-connections",
  config: "orvane-dev-desktop-config",
  lastConnected: "orvane-dev-desktop-last-connected",
  globalAuth: "orvane-dev-desktop-global-orvane-auth",
  globalAuthPasswordFallback: "orvane-dev-desktop-global-orvane-auth-password-fallback",
  syncAccount: "orvane_dev.sync_account",
  teamSpaceCursor: "orvane-dev-team-space.cursor",
  teamSpaceRevTable: "orvane-dev-team-space.rev-table",
  pushOnConnect: "orvane-dev.team-space.push-on-connect",
} as const;

export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // A failed write keeps the stored value; the state in memory stays.
  }
}

export function removeKey(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // ignored like every storage failure
  }
}

function readJson(key: string): unknown {
  const text = readKey(key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

export function withoutSecrets(config: RemoteConfig): RemoteConfig {
  return { ...config, password: "", authPassword: "" };
}

export function loadSavedConfig(): RemoteConfig {
  const stored = readJson(STORAGE_KEYS.config);
  return stored === undefined ? normalizeConfig() : normalizeConfig(stored);
}

// The stored list, completed; one profile from the saved configuration when
// there is none. Profiles keep a password only when an older version stored
// one in clear; the first write moves it to the credential store.
export function loadProfiles(): ConnectionProfile[] {
  const saved = loadSavedConfig();
  const stored = readJson(STORAGE_KEYS.profiles);
  if (Array.isArray(stored) && stored.length > 0) {
    return stored.map((raw) => {
      const el = isObject(raw) ? raw : {};
      const id = el.id !== undefined && el.id !== null && el.id !== "" ? String(el.id) : `${Date.now()}-${Math.random()}`;
      const name = el.name !== undefined && el.name !== null && el.name !== "" ? String(el.name) : "未命名连接";
      const kind = el.kind === "local" ? "local" : "ssh";
      const own = isObject(el.config) ? el.config : {};
      const config = normalizeConfig({ authUsername: saved.authUsername, authPassword: saved.authPassword, ...own });
      return { id, name, kind, config };
    });
  }
  return [createProfile(saved)];
}

export function loadActiveProfileId(profiles: ConnectionProfile[]): string {
  const stored = readKey(STORAGE_KEYS.activeProfile);
  return profiles.find((p) => p.id === stored)?.id ?? profiles[0]?.id ?? "";
}

export function loadConnections(): Record<string, ConnectionEntry> {
  const stored = readJson(STORAGE_KEYS.connections);
  const out: Record<string, ConnectionEntry> = {};
  if (!isObject(stored)) return out;
  for (const [profileId, value] of Object.entries(stored)) {
    if (!isObject(value)) continue;
    const url = typeof value.url === "string" ? value.url : "";
    const remoteUrl = typeof value.remoteUrl === "string" ? value.remoteUrl : "";
    const localPort = Number(value.localPort);
    if (!profileId || !url || !remoteUrl || !Number.isFinite(localPort)) continue;
    out[profileId] = {
      url,
      embedUrl: typeof value.embedUrl === "string" ? value.embedUrl : remoteUrl,
      localPort,
      remotePort: usableNumber(value.remotePort) ?? localPort,
      installRoot: typeof value.installRoot === "string" ? value.installRoot : "",
      log: typeof value.log === "string" ? value.log : "从桌面缓存恢复连接入口",
      profileId,
      profileName: typeof value.profileName === "string" ? value.profileName : "缓存连接",
      remoteUrl,
    };
  }
  return out;
}

export function loadLastConnected(): Record<string, number> {
  const stored = readJson(STORAGE_KEYS.lastConnected);
  return isObject(stored) ? (stored as Record<string, number>) : {};
}

// The stored web-login user name; undefined when the key is absent.
export function loadGlobalAuthUsername(): string | undefined {
  const text = readKey(STORAGE_KEYS.globalAuth);
  if (text === null) return undefined;
  try {
    const parsed = JSON.parse(text);
    return isObject(parsed) && typeof parsed.username === "string" ? parsed.username : "";
  } catch {
    return "";
  }
}

export function getPushOnConnect(): boolean {
  let value: string | null;
  try {
    value = window.localStorage.getItem(STORAGE_KEYS.pushOnConnect);
  } catch {
    return true;
  }
  return value === null || value === "1";
}

export function saveProfiles(profiles: ConnectionProfile[]): void {
  writeKey(STORAGE_KEYS.profiles, JSON.stringify(profiles.map((p) => ({ ...p, config: withoutSecrets(p.config) }))));
}

export function saveConnections(profiles: ConnectionProfile[], connections: Record<string, ConnectionEntry>): void {
  const out: Record<string, ConnectionEntry> = {};
  for (const p of profiles) if (connections[p.id]) out[p.id] = connections[p.id];
  writeKey(STORAGE_KEYS.connections, JSON.stringify(out));
}

export function saveSavedConfig(config: RemoteConfig): void {
  writeKey(STORAGE_KEYS.config, JSON.stringify(withoutSecrets(config)));
}

export function saveGlobalAuthUsername(username: string): void {
  writeKey(STORAGE_KEYS.globalAuth, JSON.stringify({ username }));
}

export function saveLastConnected(map: Record<string, number>): void {
  writeKey(STORAGE_KEYS.lastConnected, JSON.stringify(map));
}
