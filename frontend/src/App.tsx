// The root component: owns all application state, runs the start-up, keeps
// storage in step, and renders the desktop frame or the mobile layout.
import { useCallback, useEffect, useMemo, useRef, useState, type MouseEvent as ReactMouseEvent } from "react";
import { FilePlus2, FolderDown, ScrollText, Server } from "lucide-react";
import { invoke, listen, type UnlistenFn } from "./bridge";
import type { AppModel } from "./appModel";
import { createConnectOps } from "./app/connectOps";
import type { AppCore } from "./app/core";
import { createProfileOps } from "./app/profileOps";
import { buildProfileContextItems } from "./app/profileMenu";
import {
  loadDesktopConfig,
  loadLogPath,
  loadSshPasswords,
  loadWebLoginPassword,
  reportPageErrors,
  restoreConnections,
  type StartupHooks,
} from "./app/startup";
import { usePersistence } from "./app/usePersistence";
import { useRefState } from "./app/useRefState";
import { ContextMenu, type MenuAnchorEvent, type OpenContextMenu } from "./components/ContextMenu";
import { lazyView } from "./lazyView";
import { applyLayout, clearLayoutClasses, detectLayout, isAndroidUserAgent } from "./layout";
import { useSelfUpdate } from "./selfUpdate";
import { canConnectWith } from "./state/config";
import { menuPosition } from "./state/contextMenu";
import { appendLogLine } from "./state/profileLog";
import {
  loadActiveProfileId,
  loadConnections,
  loadGlobalAuthUsername,
  loadLastConnected,
  loadProfiles,
} from "./state/storage";
import type {
  ActivePanel,
  ConnectionProfile,
  ConsoleTab,
  ContextMenuItem,
  GlobalAuth,
  Layout,
  MobileConsoleMode,
  SettingsTab,
} from "./state/types";
import { manualUrlFor, statusItems, statusText } from "./state/workbench";
import { useSshTerminalEvents } from "./terminal/terminalSessions";
import { useSyncAccount } from "./sync/useSyncAccount";
import { DesktopFrame } from "./views/DesktopFrame";
import { MobileShell } from "./views/MobileShell";

// Parts of the mobile pages that the first screen never shows.
const AccountSection = lazyView(() => import("./views/AccountSection").then((m) => m.AccountSection));
const CloudHostsSection = lazyView(() => import("./views/CloudHostsSection").then((m) => m.CloudHostsSection));
const RemoteFileBrowser = lazyView(() => import("./views/FileBrowser").then((m) => m.RemoteFileBrowser));

interface Initial {
  profiles: ConnectionProfile[];
  activeId: string;
  auth: GlobalAuth;
  authStored: boolean;
}

function initialState(): Initial {
  const profiles = loadProfiles();
  const activeId = loadActiveProfileId(profiles);
  const active = profiles.find((p) => p.id === activeId) ?? profiles[0];
  const storedUser = loadGlobalAuthUsername();
  const auth =
    storedUser !== undefined
      ? { username: storedUser, password: "" }
      : { username: active.config.authUsername, password: active.config.authPassword };
  return { profiles, activeId, auth, authStored: storedUser !== undefined };
}

const isAndroid = () => typeof navigator !== "undefined" && isAndroidUserAgent(navigator.userAgent ?? "");

export default function App() {
  const [initial] = useState(initialState);
  const profiles = useRefState(initial.profiles);
  const activeId = useRefState(initial.activeId);
  const config = useRefState(() => (initial.profiles.find((p) => p.id === initial.activeId) ?? initial.profiles[0]).config);
  const auth = useRefState(initial.auth);
  const connections = useRefState(loadConnections);
  const lastConnectedAt = useRefState(loadLastConnected);
  const busyIds = useRefState<string[]>([]);
  const manualUrl = useRefState(() => manualUrlFor(config.ref.current));
  const manualStatus = useRefState("");
  const profileSyncCount = useRefState(0);
  const importBusy = useRefState(false);
  const importStatus = useRefState("");
  const importUpdates = useRefState<AppCore["importUpdates"]["value"]>([]);
  const activePanel = useRefState<ActivePanel>("home");
  const settingsTab = useRefState<SettingsTab>("account");
  const consoleTab = useRefState<ConsoleTab>("output");
  const logPath = useRefState("");
  const [mobileConsoleMode, setMobileConsoleMode] = useState<MobileConsoleMode>("collapsed");
  const [layout, setLayout] = useState<Layout>(() => detectLayout());
  const [configLoaded, setConfigLoaded] = useState(false);
  const [credentialsLoaded, setCredentialsLoaded] = useState(false);
  const [sshSecrets, setSshSecrets] = useState<Map<string, string> | null>(null);
  const [profileLogs, setProfileLogs] = useState<Record<string, string[]>>({});
  const [profileErrors, setProfileErrors] = useState<Record<string, string>>({});
  const [menu, setMenu] = useState<OpenContextMenu | null>(null);

  const appendProfileLog = useCallback((profileId: string, line: string) => {
    setProfileLogs((prev) => ({ ...prev, [profileId]: appendLogLine(prev[profileId], line) }));
  }, []);
  const setProfileError = useCallback((profileId: string, text: string) => {
    setProfileErrors((prev) => ({ ...prev, [profileId]: text }));
  }, []);
  const clearProfileError = useCallback((profileId: string) => {
    setProfileErrors((prev) => {
      if (!(profileId in prev)) return prev;
      const next = { ...prev };
      delete next[profileId];
      return next;
    });
  }, []);

  const isAndroidShell = useMemo(isAndroid, []);
  const coreRef = useRef<AppCore | null>(null);
  if (!coreRef.current) {
    coreRef.current = {
      profiles, activeId, config, auth, connections, lastConnectedAt, busyIds, manualUrl, manualStatus,
      profileSyncCount, importBusy, importStatus, importUpdates, activePanel, settingsTab, consoleTab, logPath,
      isAndroidShell, appendProfileLog, setProfileError, clearProfileError,
    };
  }
  // The handles are stable; their values are refreshed on every render.
  const core = Object.assign(coreRef.current, {
    profiles, activeId, config, auth, connections, lastConnectedAt, busyIds, manualUrl, manualStatus,
    profileSyncCount, importBusy, importStatus, importUpdates, activePanel, settingsTab, consoleTab, logPath,
  });
  const [ops] = useState(() => {
    const connect = createConnectOps(coreRef.current!);
    return { connect, profile: createProfileOps(coreRef.current!, connect) };
  });

  usePersistence(core, { configLoaded, credentialsLoaded, sshSecrets });
  const sync = useSyncAccount(profiles);

  // Start-up, once.
  useEffect(() => {
    let cancelled = false;
    const onLayout = () => setLayout(applyLayout());
    onLayout();
    window.addEventListener("resize", onLayout);
    window.addEventListener("orientationchange", onLayout);
    const hooks: StartupHooks = {
      isCancelled: () => cancelled,
      setCredentialsLoaded: () => setCredentialsLoaded(true),
      setConfigLoaded: () => setConfigLoaded(true),
      setSshSecretsSettled: (known) => setSshSecrets(known),
      setLogPath: (path) => logPath.set(path),
      profilesAtCreation: initial.profiles,
      authStored: initial.authStored,
    };
    void loadWebLoginPassword(core, hooks);
    void loadSshPasswords(core, hooks);
    const stopAccount = sync.restoreAccount();
    const stopReporting = reportPageErrors();
    invoke("write_desktop_log", { kind: "react-mounted", message: `${window.location.href} ${navigator.userAgent}` }).catch(() => {});
    void loadDesktopConfig(core, hooks);
    void loadLogPath(hooks);
    void restoreConnections(core, hooks);
    // Progress lines go to the latest connect still running, else to the
    // active profile; refs make one subscription enough.
    const unlisteners: UnlistenFn[] = [];
    listen<string>("desktop-log", (event) => {
      const running = busyIds.ref.current;
      const target = running.length > 0 ? running[running.length - 1] : activeId.ref.current;
      appendProfileLog(target, typeof event.payload === "string" ? event.payload : JSON.stringify(event.payload));
    })
      .then((unlisten) => (cancelled ? unlisten() : unlisteners.push(unlisten)))
      .catch(() => {});
    return () => {
      cancelled = true;
      window.removeEventListener("resize", onLayout);
      window.removeEventListener("orientationchange", onLayout);
      clearLayoutClasses();
      stopAccount();
      stopReporting();
      unlisteners.forEach((unlisten) => unlisten());
    };
  }, []);

  const selfUpdate = useSelfUpdate({ activeProfileId: activeId.value, logPath: logPath.value, setProfileError, clearProfileError });

  // Derived values.
  const activeProfile = profiles.value.find((p) => p.id === activeId.value);
  const activeConnection = connections.value[activeId.value] ?? null;
  const busy = busyIds.value.length > 0;
  const busyProfileId = busy ? busyIds.value[busyIds.value.length - 1] : "";
  const busyOnActive = busyIds.value.includes(activeId.value);
  const logs = profileLogs[activeId.value] ?? [];
  const latestLog = logs.length > 0 ? logs[logs.length - 1] : "";
  const activeIsLocal = activeProfile?.kind === "local";
  const canConnect = canConnectWith(activeProfile?.kind, config.value);
  (window as unknown as { __orvaneDevActiveRemoteUrl?: string }).__orvaneDevActiveRemoteUrl = activeConnection?.url;

  const showContextMenu = useCallback(
    (event: MenuAnchorEvent, title: string, items: (ContextMenuItem | null | undefined | false)[]) => {
      event.preventDefault();
      event.stopPropagation();
      const kept = items.filter(Boolean) as ContextMenuItem[];
      if (kept.length === 0) return;
      const pos = menuPosition(
        { x: event.clientX, y: event.clientY },
        { width: window.innerWidth, height: window.innerHeight },
        Boolean(title),
        kept.length,
      );
      setMenu({ ...pos, title, items: kept });
    },
    [],
  );
  const closeMenu = useCallback(() => setMenu(null), []);

  const p = ops.profile;
  const c = ops.connect;
  const app: AppModel = {
    profiles: profiles.value,
    activeProfileId: activeId.value,
    activeProfile,
    config: config.value,
    configLoaded,
    credentialsLoaded,
    globalOrvaneAuth: auth.value,
    layout,
    activePanel: activePanel.value,
    settingsTab: settingsTab.value,
    consoleTab: consoleTab.value,
    mobileConsoleMode,
    connections: connections.value,
    activeConnection,
    lastConnectedAt: lastConnectedAt.value,
    manualUrl: manualUrl.value,
    manualStatus: manualStatus.value,
    busy,
    busyProfileIds: busyIds.value,
    busyProfileId,
    busyOnActive,
    isBusyProfile: (id) => busyIds.value.includes(id),
    profileSyncBusy: profileSyncCount.value > 0,
    statusText: statusText(activeConnection, busyOnActive),
    statusItems: statusItems(activeIsLocal, config.value, activeConnection, busyOnActive, latestLog),
    canConnect,
    activeIsLocal,
    isAndroidShell,
    profileLogs,
    profileErrors,
    logs,
    latestLog,
    error: profileErrors[activeId.value] ?? "",
    logPath: logPath.value,
    importBusy: importBusy.value,
    importStatus: importStatus.value,
    importUpdates: importUpdates.value,
    updateBusy: selfUpdate.updateBusy,
    updateStatus: selfUpdate.updateStatus,
    availableUpdate: selfUpdate.availableUpdate,

    selectProfile: p.selectProfile,
    renameActiveProfile: p.renameActiveProfile,
    onUpdateConfig: p.onUpdateConfig,
    onAddProfile: p.onAddProfile,
    onAddLocalProfile: p.onAddLocalProfile,
    onImportLocal: () => void p.importLocalSshConfig(),
    applyImportUpdates: p.applyImportUpdates,
    onDeleteProfile: () => void p.deleteProfile(activeId.ref.current),
    deleteProfile: (id) => void p.deleteProfile(id),
    getProfileContextItems: (profile) => buildProfileContextItems(profile, core, ops),
    connectProfile: (options) => void c.connectProfile(options),
    onConnect: () => void c.connectProfile(),
    onConnectProfile: (profile) => void c.connectProfile({ profileId: profile.id, connectionConfig: profile.config }),
    onUpgradeRemote: () => void c.connectProfile({ upgrade: true }),
    onForceRedeploy: () => void c.connectProfile({ forceRedeploy: true }),
    onDisconnect: () => void c.disconnectProfile(activeId.ref.current),
    disconnectProfile: (id) => void c.disconnectProfile(id),
    onOpenRemoteWindow: c.onOpenRemoteWindow,
    openRemoteWindow: (url, id, title) => void c.openRemoteWindow(url, id, title),
    openActiveInBrowser: () => void c.openActiveInBrowser(),
    onOpenManual: () => void c.onOpenManual(),
    setManualUrl: manualUrl.set,
    syncProfilesToService: (id) => void c.syncProfilesToService(id),
    setActivePanel: activePanel.set,
    setSettingsTab: settingsTab.set,
    setConsoleTab: consoleTab.set,
    setMobileConsoleMode,
    onOpenCredentials: () => {
      settingsTab.set("credentials");
      activePanel.set("settings");
    },
    onOpenSettings: (section) => {
      if (section) settingsTab.set(section);
      activePanel.set("settings");
    },
    onSwitchToExplorer: () => activePanel.set("explorer"),
    appendProfileLog,
    setProfileError,
    clearProfileError,
    onClearLogs: () => setProfileLogs((prev) => ({ ...prev, [activeId.ref.current]: [] })),
    onShowContextMenu: showContextMenu,
    onCopyText: (text, what) => void p.copyText(text, what),
    onOpenLog: () => void selfUpdate.onOpenLog(),
    onGlobalOrvaneAuthChange: auth.set,
    onCheckUpdate: () => void selfUpdate.onCheckUpdate(),
    onInstallUpdate: () => void selfUpdate.onInstallUpdate(),
    sync,
  };

  useSshTerminalEvents({
    activeProfileId: app.activeProfileId,
    activeProfile,
    config: config.value,
    canConnect,
    setConsoleTab: consoleTab.set,
    appendProfileLog,
    setProfileError,
    clearProfileError,
  });

  // The app-wide menu of the desktop frame (the mobile layout draws its own):
  // a right click anywhere but in a text field.
  const onShellContextMenu = (event: ReactMouseEvent) => {
    const target = event.target as HTMLElement;
    if (target.closest("input, textarea")) return;
    showContextMenu(event, "Orvane Dev", [
      { label: "新建 SSH 连接", icon: <FilePlus2 size={14} />, action: () => { p.onAddProfile(); activePanel.set("ssh"); } },
      { label: "新建本机服务", icon: <Server size={14} />, action: () => { p.onAddLocalProfile(); activePanel.set("ssh"); } },
      { label: "导入本机 SSH", icon: <FolderDown size={14} />, disabled: importBusy.value, action: app.onImportLocal },
      { label: "打开日志文件", icon: <ScrollText size={14} />, action: app.onOpenLog },
    ]);
  };

  const contextMenu = <ContextMenu menu={menu} onClose={closeMenu} />;
  return layout === "mobile" ? (
    <MobileShell
      app={app}
      contextMenu={contextMenu}
      fileBrowser={(enabled) => <RemoteFileBrowser cfg={app.config} enabled={enabled} mobile />}
      accountSection={<AccountSection sync={sync} onOpenLog={app.onOpenLog} />}
      cloudHostsSection={<CloudHostsSection sync={sync} app={app} />}
    />
  ) : (
    <DesktopFrame app={app} contextMenu={contextMenu} onContextMenu={onShellContextMenu} />
  );
}
