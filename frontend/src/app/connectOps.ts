// Connecting, opening, syncing and disconnecting profiles.
import { errorText, invoke } from "../bridge";
import {
  profileDisplayName,
  profilesForCommand,
  toCommandConfig,
  toLocalConfig,
  withGlobalAuth,
} from "../state/config";
import { remoteWindowLabel } from "../state/labels";
import { getPushOnConnect, saveLastConnected } from "../state/storage";
import type {
  ConnectOptions,
  ConnectionEntry,
  ConnectionProfile,
  LaunchResult,
  RemoteConfig,
  ServiceProxyInfo,
  SshProfileSyncSummary,
  TunnelStatus,
} from "../state/types";
import { connectStartLine, entryFromLaunch, failureSnippet } from "../state/workbench";
import type { AppCore } from "./core";

export const kManualProxyPort = 32877;
export const kManualWindowId = "manual";
const kAndroidPasswordPrompt = "请输入 SSH 密码。Android 暂时不能读取桌面默认私钥。";

export function createConnectOps(core: AppCore) {
  const removeEntry = (id: string) =>
    core.connections.set((prev) => {
      if (!(id in prev)) return prev;
      const next = { ...prev };
      delete next[id];
      return next;
    });

  async function openRemoteWindow(address: string, profileId = core.activeId.ref.current, title = "Orvane Dev"): Promise<void> {
    const failure = await tryOpenRemoteWindow(address, profileId, title);
    if (failure !== null) core.setProfileError(profileId, failure);
  }

  // Opens the window and answers the failure text, or null when it opened.
  async function tryOpenRemoteWindow(address: string, profileId: string, title: string): Promise<string | null> {
    let target = address;
    if (core.isAndroidShell) target = await ensureTunnelFirst(address, profileId);
    let resolved = target;
    try {
      const url = new URL(target, window.location.href);
      if (core.isAndroidShell && url.pathname.replace(/\/+$/, "") === "") url.pathname = "/coding";
      resolved = url.toString();
    } catch {
      // The native side reports an unreadable address itself.
    }
    try {
      await invoke("open_remote_window", { req: { url: resolved, label: remoteWindowLabel(profileId), title } });
      return null;
    } catch (reason) {
      return errorText(reason);
    }
  }

  // Android mode: re-establish the profile's tunnel before opening its window.
  async function ensureTunnelFirst(address: string, profileId: string): Promise<string> {
    const profile = core.profiles.ref.current.find((p) => p.id === profileId);
    const config = profile?.config ?? (profileId === core.activeId.ref.current ? core.config.ref.current : undefined);
    if (!config || profile?.kind === "local") return address;
    try {
      const cfg = toCommandConfig(withGlobalAuth(config, core.auth.ref.current));
      const status = await invoke<TunnelStatus | null>("ensure_tunnel", { cfg });
      if (!status) return address;
      const old = core.connections.ref.current[profileId];
      const entry: ConnectionEntry = {
        ...(old ?? { log: "Android 已恢复 SSH 隧道" }),
        url: status.url,
        embedUrl: status.embedUrl,
        localPort: status.localPort,
        remotePort: status.remotePort,
        installRoot: status.installRoot,
        remoteUrl: status.embedUrl || status.url,
        profileId,
        profileName: old?.profileName || profile?.name || profileDisplayName(config),
      } as ConnectionEntry;
      core.connections.set((prev) => ({ ...prev, [profileId]: entry }));
      core.appendProfileLog(profileId, `已确认 SSH 隧道：${status.url}`);
      return status.embedUrl || status.url || address;
    } catch (reason) {
      core.appendProfileLog(profileId, `恢复 SSH 隧道失败：${errorText(reason)}`);
      return address;
    }
  }

  async function syncProfilesToService(
    profileId = core.activeId.ref.current,
    list: ConnectionProfile[] = core.profiles.ref.current,
    baseUrl?: string,
    override?: { id: string; config: RemoteConfig },
  ): Promise<void> {
    const base = baseUrl || core.connections.ref.current[profileId]?.url;
    if (!base) return;
    core.profileSyncCount.set((n) => n + 1);
    core.clearProfileError(profileId);
    const replaced = override ?? { id: core.activeId.ref.current, config: core.config.ref.current };
    try {
      const summary = await invoke<SshProfileSyncSummary | null>("sync_orvane_ssh_profiles", {
        baseUrl: base,
        profiles: profilesForCommand(list, core.auth.ref.current, replaced),
      });
      core.appendProfileLog(
        profileId,
        summary && summary.synced > 0
          ? `已同步 ${summary.synced} 个 SSH 机器到 Orvane，检测成功 ${summary.reachable} 个，失败 ${summary.unreachable} 个`
          : "没有可同步的 SSH 机器",
      );
    } catch (reason) {
      const text = errorText(reason);
      core.appendProfileLog(profileId, `同步 SSH 机器失败：${text}`);
      core.setProfileError(profileId, text);
    } finally {
      core.profileSyncCount.set((n) => Math.max(0, n - 1));
    }
  }

  async function pushTeamSpaceAfterConnect(profileId: string, baseUrl: string): Promise<void> {
    if (!getPushOnConnect()) {
      core.appendProfileLog(profileId, "team-space sync 已跳过（自动推送已关闭）");
      return;
    }
    try {
      const desktopToken = await invoke<string>("team_space_desktop_token", {});
      const result = await invoke<{ synced_items: number; synced_installed: number }>("team_space_push_snapshot_to_remote", {
        baseUrl,
        desktopToken,
      });
      core.appendProfileLog(profileId, `team-space sync 已推送 ${result.synced_items} 个个人资产 + ${result.synced_installed} 个团队安装`);
    } catch (reason) {
      core.appendProfileLog(profileId, `team-space sync 推送失败: ${failureSnippet(reason)}`);
    }
  }

  async function connectProfile(options: ConnectOptions = {}): Promise<void> {
    const force = Boolean(options.forceRedeploy);
    const upgrade = force || Boolean(options.upgrade);
    const id = options.profileId ?? core.activeId.ref.current;
    const profile = core.profiles.ref.current.find((p) => p.id === id);
    const local = profile?.kind === "local";
    let configuration = withGlobalAuth(options.connectionConfig ?? core.config.ref.current, core.auth.ref.current);

    if (core.isAndroidShell && !upgrade && !local && !configuration.password.trim() && !configuration.privateKey.trim()) {
      const answer = window.prompt(kAndroidPasswordPrompt);
      if (!answer) return;
      configuration = { ...configuration, password: answer };
      core.profiles.set((prev) => prev.map((p) => (p.id === id ? { ...p, config: { ...p.config, password: answer } } : p)));
      if (id === core.activeId.ref.current) core.config.set((prev) => ({ ...prev, password: answer }));
    }

    core.busyIds.set((prev) => [...prev.filter((b) => b !== id), id]);
    core.clearProfileError(id);
    core.appendProfileLog(id, connectStartLine(force, upgrade, local));
    try {
      const profiles = () => profilesForCommand(core.profiles.ref.current, core.auth.ref.current, { id, config: configuration });
      let result: LaunchResult;
      if (local) {
        result = await invoke<LaunchResult>("connect_local_service", {
          cfg: toLocalConfig(configuration),
          forceRedeploy: force,
          profiles: profiles(),
        });
      } else if (upgrade) {
        result = await invoke<LaunchResult>("upgrade_remote_server", { cfg: toCommandConfig(configuration), forceRedeploy: force });
      } else {
        result = await invoke<LaunchResult>("connect_and_launch", {
          cfg: toCommandConfig(configuration),
          forceRedeploy: false,
          profiles: profiles(),
        });
      }
      const address = result.embedUrl || result.url;
      const current = core.profiles.ref.current.find((p) => p.id === id);
      const name = current?.name || profileDisplayName(configuration);
      core.connections.set((prev) => ({ ...prev, [id]: entryFromLaunch(result, id, name) }));
      core.lastConnectedAt.set((prev) => ({ ...prev, [id]: Date.now() }));
      saveLastConnected(core.lastConnectedAt.ref.current);
      core.manualUrl.set(result.url);
      await openRemoteWindow(address, id, `Orvane Dev - ${name}`);
      void syncProfilesToService(id, core.profiles.ref.current, result.url, { id, config: configuration });
      void pushTeamSpaceAfterConnect(id, result.url);
    } catch (reason) {
      core.setProfileError(id, errorText(reason));
    } finally {
      // Only this connect ends: another one still running keeps its busy
      // state and keeps receiving the progress lines.
      core.busyIds.set((prev) => prev.filter((b) => b !== id));
    }
  }

  async function disconnectProfile(profileId: string): Promise<void> {
    const entry = core.connections.ref.current[profileId];
    if (!entry) return;
    core.clearProfileError(profileId);
    try {
      await invoke("disconnect_tunnel", { localPort: entry.localPort });
      removeEntry(profileId);
      core.appendProfileLog(profileId, `已断开 ${entry.profileName}`);
    } catch (reason) {
      core.setProfileError(profileId, errorText(reason));
    }
  }

  async function openActiveInBrowser(): Promise<void> {
    const id = core.activeId.ref.current;
    const entry = core.connections.ref.current[id];
    if (!entry) return;
    try {
      await invoke("open_external_url", { url: entry.remoteUrl });
    } catch (reason) {
      core.setProfileError(id, errorText(reason));
    }
  }

  async function onOpenManual(): Promise<void> {
    const id = core.activeId.ref.current;
    const url = core.manualUrl.ref.current;
    core.clearProfileError(id);
    core.manualStatus.set("正在打开已有服务...");
    let failure: string | null;
    try {
      const info = await invoke<ServiceProxyInfo>("open_service_proxy", { url, localPort: kManualProxyPort });
      // The window's id "manual" is no profile's, so its failure is shown
      // here, where the user asked for it, and success only once it opened.
      failure = await tryOpenRemoteWindow(info.embedUrl || info.url, kManualWindowId, "Orvane Dev - 已有服务");
    } catch (reason) {
      failure = errorText(reason);
    }
    if (failure === null) {
      core.manualStatus.set(`已通过本地代理打开 ${url}`);
    } else {
      core.setProfileError(id, failure);
      core.manualStatus.set(`打开失败：${failure}`);
    }
  }

  function onOpenRemoteWindow(): void {
    const entry = core.connections.ref.current[core.activeId.ref.current];
    if (!entry) return;
    void openRemoteWindow(entry.remoteUrl, entry.profileId, `Orvane Dev - ${entry.profileName}`);
  }

  return {
    connectProfile,
    disconnectProfile,
    openRemoteWindow,
    syncProfilesToService,
    pushTeamSpaceAfterConnect,
    openActiveInBrowser,
    onOpenManual,
    onOpenRemoteWindow,
  };
}

export type ConnectOps = ReturnType<typeof createConnectOps>;
