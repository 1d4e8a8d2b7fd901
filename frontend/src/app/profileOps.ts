// Selecting, adding, deleting and importing profiles; copying.
import { dialogMessage, errorText, invoke } from "../bridge";
import { createProfile, defaultConfig, nextFreeLocalPort, normalizeConfig } from "../state/config";
import { applyUpdates, importStatusText, planImport } from "../state/importHosts";
import type { ConfigField, ConnectionProfile, LocalSshHost, RemoteConfig } from "../state/types";
import { manualUrlFor } from "../state/workbench";
import { stopTerminalForProfile } from "../terminal/terminalSessions";
import type { ConnectOps } from "./connectOps";
import type { AppCore } from "./core";

export function createProfileOps(core: AppCore, connect: ConnectOps) {
  function selectProfile(id: string): void {
    const profile = core.profiles.ref.current.find((p) => p.id === id);
    if (!profile) return;
    core.activeId.set(id);
    core.config.set(profile.config);
    core.manualUrl.set(manualUrlFor(profile.config));
  }

  function renameActiveProfile(name: string): void {
    const id = core.activeId.ref.current;
    core.profiles.set((prev) => prev.map((p) => (p.id === id ? { ...p, name } : p)));
  }

  function onUpdateConfig<K extends ConfigField>(field: K, value: RemoteConfig[K]): void {
    core.config.set((prev) => ({ ...prev, [field]: value }));
  }

  function onAddProfile(): void {
    const list = core.profiles.ref.current;
    const config = normalizeConfig({ ...defaultConfig, localPort: nextFreeLocalPort(list, list.length) });
    const profile = createProfile(config, `新连接 ${list.length + 1}`);
    core.profiles.set((prev) => [...prev, profile]);
    selectProfile(profile.id);
  }

  function onAddLocalProfile(): void {
    const existing = core.profiles.ref.current.find((p) => p.kind === "local");
    if (existing) {
      selectProfile(existing.id);
      return;
    }
    const config = normalizeConfig({
      ...defaultConfig,
      host: "localhost",
      username: "local",
      remotePort: 8787,
      localPort: 8787,
      installRoot: "~/.orvane-dev-local",
    });
    const profile = createProfile(config, "本机服务", "local");
    core.profiles.set((prev) => [profile, ...prev]);
    selectProfile(profile.id);
  }

  async function deleteProfile(id: string): Promise<void> {
    if (core.profiles.ref.current.length <= 1) return;
    const profile = core.profiles.ref.current.find((p) => p.id === id);
    if (!profile) return;
    let answer: string;
    try {
      answer = await dialogMessage({
        message: `确定删除「${profile.name || "未命名连接"}」吗？本地 SSH 配置会移除；如果当前有隧道，也会先断开。`,
        title: "删除 SSH 配置",
        kind: "warning",
        okLabel: "删除",
        cancelLabel: "取消",
      });
    } catch {
      return;
    }
    if (answer !== "删除" || core.profiles.ref.current.length <= 1) return;
    const entry = core.connections.ref.current[id];
    if (entry) {
      try {
        await invoke("disconnect_tunnel", { localPort: entry.localPort });
      } catch (reason) {
        core.setProfileError(id, errorText(reason));
        return;
      }
    }
    // A deleted profile leaves no remote shell behind: its terminal session
    // is stopped too (the native side ignores an id without a terminal).
    stopTerminalForProfile(id);
    const remaining = core.profiles.ref.current.filter((p) => p.id !== id);
    core.profiles.set(remaining);
    core.connections.set((prev) => {
      if (!(id in prev)) return prev;
      const next = { ...prev };
      delete next[id];
      return next;
    });
    if (core.activeId.ref.current === id && remaining[0]) {
      core.activeId.set(remaining[0].id);
      core.config.set(remaining[0].config);
    }
  }

  function syncConnected(list: ConnectionProfile[], activeConfig?: RemoteConfig): void {
    const connections = core.connections.ref.current;
    const activeId = core.activeId.ref.current;
    for (const p of list) {
      if (!connections[p.id]) continue;
      const override = { id: activeId, config: activeConfig ?? core.config.ref.current };
      void connect.syncProfilesToService(p.id, list, connections[p.id].url, override);
    }
  }

  async function importLocalSshConfig(): Promise<void> {
    const startedOn = core.activeId.ref.current;
    core.importBusy.set(true);
    core.clearProfileError(startedOn);
    core.importStatus.set("正在读取本机 SSH 配置...");
    core.appendProfileLog(startedOn, "开始导入本机 SSH 配置");
    try {
      const hosts = (await invoke<LocalSshHost[]>("import_local_ssh_hosts", {})) ?? [];
      core.appendProfileLog(core.activeId.ref.current, `读取到 ${hosts.length} 个 SSH Host`);
      if (hosts.length === 0) {
        core.importStatus.set("未发现可导入的 SSH Host");
        core.importUpdates.set([]);
        return;
      }
      // Planned on the list as it is now, so edits, additions and deletions
      // made while the command ran are kept.
      const plan = planImport(hosts, core.profiles.ref.current, core.config.ref.current);
      core.profiles.set(plan.profiles);
      if (plan.added[0]) selectProfile(plan.added[0].id);
      core.importUpdates.set(plan.updates);
      core.importStatus.set(importStatusText(plan));
      syncConnected(plan.profiles);
    } catch (reason) {
      const text = errorText(reason);
      const id = core.activeId.ref.current;
      core.importStatus.set(`导入失败：${text}`);
      core.appendProfileLog(id, `导入本机 SSH 配置失败：${text}`);
      core.importUpdates.set([]);
      core.setProfileError(id, text);
    } finally {
      core.importBusy.set(false);
    }
  }

  function applyImportUpdates(): void {
    const updates = core.importUpdates.ref.current;
    if (updates.length === 0) return;
    const next = applyUpdates(core.profiles.ref.current, updates);
    core.profiles.set(next);
    const activeId = core.activeId.ref.current;
    const activeUpdate = updates.find((u) => u.profileId === activeId && next.some((p) => p.id === activeId));
    if (activeUpdate) {
      core.config.set(activeUpdate.nextConfig);
      core.manualUrl.set(manualUrlFor(activeUpdate.nextConfig));
    }
    core.importUpdates.set([]);
    core.importStatus.set(`已更新 ${updates.length} 个已有连接，正在同步到 Orvane`);
    syncConnected(next, activeUpdate ? activeUpdate.nextConfig : undefined);
  }

  async function copyText(text: string, what = "内容"): Promise<void> {
    const trimmed = text.trim();
    if (!trimmed) return;
    const id = core.activeId.ref.current;
    try {
      await navigator.clipboard.writeText(trimmed);
      core.appendProfileLog(id, `已复制${what}`);
    } catch (reason) {
      core.setProfileError(id, errorText(reason));
    }
  }

  return {
    selectProfile,
    renameActiveProfile,
    onUpdateConfig,
    onAddProfile,
    onAddLocalProfile,
    deleteProfile,
    importLocalSshConfig,
    applyImportUpdates,
    copyText,
  };
}

export type ProfileOps = ReturnType<typeof createProfileOps>;
