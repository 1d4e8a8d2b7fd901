// The start-up reads, the restore of cached connections and the page-error
// reporting. Every read fails silently: the page works with what it has.
import { invoke } from "../bridge";
import { createProfile, normalizeConfig } from "../state/config";
import { GLOBAL_AUTH_PASSWORD_KEY, sshPasswordKey } from "../state/secrets";
import { STORAGE_KEYS, readKey, removeKey } from "../state/storage";
import type { ConnectionEntry, ConnectionProfile, TunnelStatus } from "../state/types";
import { manualUrlFor } from "../state/workbench";
import type { AppCore } from "./core";

export interface StartupHooks {
  isCancelled: () => boolean;
  setCredentialsLoaded: () => void;
  setConfigLoaded: () => void;
  setSshSecretsSettled: (known: Map<string, string>) => void;
  setLogPath: (path: string) => void;
  profilesAtCreation: ConnectionProfile[];
  authStored: boolean;
}

const readSecret = (key: string) => invoke<string | null>("secret_get", { key });

// Web-login password: the credential store, else the clear copy an older
// version kept in local storage, which moves into the store and is removed.
export async function loadWebLoginPassword(core: AppCore, hooks: StartupHooks): Promise<void> {
  let password = "";
  try {
    password = (await readSecret(GLOBAL_AUTH_PASSWORD_KEY)) ?? "";
  } catch {
    password = "";
  }
  if (hooks.isCancelled()) return;
  if (!password) {
    const fallback = readKey(STORAGE_KEYS.globalAuthPasswordFallback);
    if (fallback) {
      password = fallback;
      invoke("secret_set", { key: GLOBAL_AUTH_PASSWORD_KEY, value: fallback }).catch(() => {});
      removeKey(STORAGE_KEYS.globalAuthPasswordFallback);
    }
  }
  if (password) core.auth.set((prev) => ({ ...prev, password }));
  hooks.setCredentialsLoaded();
}

// Each profile's SSH password from the credential store.
export async function loadSshPasswords(core: AppCore, hooks: StartupHooks): Promise<void> {
  const known = new Map<string, string>();
  await Promise.all(
    core.profiles.ref.current.map(async (profile) => {
      let value = "";
      try {
        value = (await readSecret(sshPasswordKey(profile.id))) ?? "";
      } catch {
        value = "";
      }
      if (hooks.isCancelled()) return;
      known.set(profile.id, value);
      if (!value) return;
      core.profiles.set((prev) => prev.map((p) => (p.id === profile.id ? { ...p, config: { ...p.config, password: value } } : p)));
      if (core.activeId.ref.current === profile.id) core.config.set((prev) => ({ ...prev, password: value }));
    }),
  );
  if (!hooks.isCancelled()) hooks.setSshSecretsSettled(known);
}

export async function loadDesktopConfig(core: AppCore, hooks: StartupHooks): Promise<void> {
  try {
    const loaded = await invoke<Record<string, unknown> | null>("load_desktop_config", {});
    if (hooks.isCancelled()) return;
    const initial = hooks.profilesAtCreation;
    if (loaded && initial.length === 1 && !initial[0].config.host) {
      const profile = createProfile(normalizeConfig(loaded));
      core.profiles.set([profile]);
      core.activeId.set(profile.id);
      core.config.set(profile.config);
      // config.json never holds the password: one already read from the
      // credential store (or moved there from the old clear copy) stays, or
      // the write-back would delete it from the store.
      if (!hooks.authStored) {
        core.auth.set((prev) => ({ username: profile.config.authUsername, password: profile.config.authPassword || prev.password }));
      }
      core.manualUrl.set(manualUrlFor(profile.config));
    }
  } catch {
    // the page keeps what it loaded from local storage
  }
  if (!hooks.isCancelled()) hooks.setConfigLoaded();
}

export async function loadLogPath(hooks: StartupHooks): Promise<void> {
  try {
    const path = await invoke<string | null>("desktop_log_file", {});
    if (!hooks.isCancelled()) hooks.setLogPath(path ?? "");
  } catch {
    // the open-log action asks again
  }
}

// Checks each cached entry against the live tunnels, one after another.
export async function restoreConnections(core: AppCore, hooks: StartupHooks): Promise<void> {
  const cached = Object.values(core.connections.ref.current);
  if (cached.length === 0) return;
  const kept = new Map<string, ConnectionEntry>();
  const checked = new Map<string, ConnectionEntry>();
  for (const entry of cached) {
    checked.set(entry.profileId, entry);
    try {
      const status = await invoke<TunnelStatus | null>("cached_connection_status", { localPort: entry.localPort });
      if (status) {
        kept.set(entry.profileId, {
          ...entry,
          url: status.url || entry.url,
          embedUrl: status.embedUrl || entry.embedUrl,
          remoteUrl: status.embedUrl || entry.remoteUrl,
          localPort: status.localPort,
          remotePort: status.remotePort,
          installRoot: status.installRoot || entry.installRoot,
        });
      }
    } catch {
      // a failed check drops the entry without a log line
    }
    if (hooks.isCancelled()) return;
  }
  core.connections.set((prev) => {
    const next = { ...prev };
    for (const [id, old] of checked) {
      if (next[id] !== old) continue; // a connect replaced it meanwhile
      const fresh = kept.get(id);
      if (fresh) next[id] = fresh;
      else delete next[id];
    }
    return next;
  });
  for (const [id, entry] of kept) {
    if (core.connections.ref.current[id] === entry) core.appendProfileLog(id, `已从桌面缓存恢复连接入口：${entry.url}`);
  }
}

function errorMessage(reason: unknown): string {
  if (reason instanceof Error) return `${reason.name}: ${reason.message}\n${reason.stack ?? ""}`;
  if (typeof reason === "object") {
    try {
      return JSON.stringify(reason);
    } catch {
      return String(reason);
    }
  }
  return String(reason);
}

// Page errors and unhandled rejections go to desktop.log.
export function reportPageErrors(): () => void {
  const log = (kind: string, message: string) => invoke("write_desktop_log", { kind, message }).catch(() => {});
  const onError = (event: ErrorEvent) => {
    const stack = (event.error as { stack?: string } | null)?.stack ?? "";
    log("unhandled-error", `${event.message} @ ${event.filename}:${event.lineno}:${event.colno} stack=${stack}`);
  };
  const onRejection = (event: PromiseRejectionEvent) => log("unhandled-rejection", errorMessage(event.reason));
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  };
}
