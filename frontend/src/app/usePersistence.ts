// Writes state back to local storage, config.json and the credential store.
// Passwords are emptied before anything reaches local storage or
// save_desktop_config; they go only through secret_set and secret_del.
import { useEffect, useRef } from "react";
import { invoke } from "../bridge";
import { profileDisplayName, toCommandConfig, withGlobalAuth } from "../state/config";
import { GLOBAL_AUTH_PASSWORD_KEY, sshPasswordKey } from "../state/secrets";
import {
  STORAGE_KEYS,
  saveConnections,
  saveGlobalAuthUsername,
  saveProfiles,
  saveSavedConfig,
  withoutSecrets,
  writeKey,
} from "../state/storage";
import type { AppCore } from "./core";

export interface PersistenceFlags {
  configLoaded: boolean;
  credentialsLoaded: boolean;
  // Last value read or written per profile; null until every start-up read has settled.
  sshSecrets: Map<string, string> | null;
}

const ignore = () => {};

export function usePersistence(core: AppCore, flags: PersistenceFlags): void {
  const profiles = core.profiles.value;
  const activeId = core.activeId.value;
  const config = core.config.value;
  const auth = core.auth.value;
  const connections = core.connections.value;
  const setProfiles = core.profiles.set;
  const { configLoaded, credentialsLoaded, sshSecrets } = flags;

  useEffect(() => {
    saveProfiles(profiles);
  }, [profiles]);

  // SSH passwords: a changed one is stored, an emptied one and that of a
  // profile that left the list are deleted.
  const prevIds = useRef<Set<string> | null>(null);
  useEffect(() => {
    if (!sshSecrets) return;
    const ids = new Set(profiles.map((p) => p.id));
    for (const p of profiles) {
      const password = p.config.password ?? "";
      if ((sshSecrets.get(p.id) ?? "") === password) continue;
      sshSecrets.set(p.id, password);
      const key = sshPasswordKey(p.id);
      (password ? invoke("secret_set", { key, value: password }) : invoke("secret_del", { key })).catch(ignore);
    }
    const gone = new Set([...(prevIds.current ?? []), ...sshSecrets.keys()]);
    for (const id of gone) {
      if (ids.has(id)) continue;
      sshSecrets.delete(id);
      invoke("secret_del", { key: sshPasswordKey(id) }).catch(ignore);
    }
    prevIds.current = ids;
  }, [profiles, sshSecrets]);

  useEffect(() => {
    if (activeId) writeKey(STORAGE_KEYS.activeProfile, activeId);
  }, [activeId]);

  useEffect(() => {
    saveConnections(profiles, connections);
  }, [profiles, connections]);

  // The edited configuration goes back into the active profile and into the
  // saved configuration.
  useEffect(() => {
    if (!configLoaded || !activeId) return;
    const saved = withGlobalAuth(config, auth);
    saveSavedConfig(saved);
    setProfiles((prev) => {
      let changed = false;
      const next = prev.map((p) => {
        if (p.id !== activeId) return p;
        const name = p.name.trim() ? p.name : profileDisplayName(config);
        if (p.config === config && p.name === name) return p;
        changed = true;
        return { ...p, config, name };
      });
      return changed ? next : prev;
    });
    invoke("save_desktop_config", { cfg: toCommandConfig(withoutSecrets(saved)) }).catch(ignore);
  }, [config, activeId, auth, configLoaded, setProfiles]);

  useEffect(() => {
    if (!credentialsLoaded) return;
    saveGlobalAuthUsername(auth.username);
    const key = GLOBAL_AUTH_PASSWORD_KEY;
    (auth.password ? invoke("secret_set", { key, value: auth.password }) : invoke("secret_del", { key })).catch(ignore);
  }, [auth, credentialsLoaded]);
}
