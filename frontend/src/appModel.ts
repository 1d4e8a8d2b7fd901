// What every view receives as its one prop `app`: a read-only snapshot of
// App's state and the callbacks that change it.
import type { MenuAnchorEvent } from "./components/ContextMenu";
import type { UpdateHandle } from "./bridge";
import type { SyncModel } from "./sync/useSyncAccount";
import type {
  ActivePanel,
  ConfigField,
  ConnectOptions,
  ConnectionEntry,
  ConnectionProfile,
  ConsoleTab,
  ContextMenuItem,
  GlobalAuth,
  ImportUpdate,
  Layout,
  MobileConsoleMode,
  RemoteConfig,
  SettingsTab,
  StatusItem,
} from "./state/types";

export interface AppModel {
  // Profiles and the form
  profiles: ConnectionProfile[];
  activeProfileId: string;
  activeProfile: ConnectionProfile | undefined;
  config: RemoteConfig;
  configLoaded: boolean;
  credentialsLoaded: boolean;
  globalOrvaneAuth: GlobalAuth;
  // Views
  layout: Layout;
  activePanel: ActivePanel;
  settingsTab: SettingsTab;
  consoleTab: ConsoleTab;
  mobileConsoleMode: MobileConsoleMode;
  // Connections
  connections: Record<string, ConnectionEntry>;
  activeConnection: ConnectionEntry | null;
  lastConnectedAt: Record<string, number>;
  manualUrl: string;
  manualStatus: string;
  busy: boolean;
  busyProfileIds: string[];
  busyProfileId: string;
  busyOnActive: boolean;
  isBusyProfile: (profileId: string) => boolean;
  profileSyncBusy: boolean;
  statusText: string;
  statusItems: StatusItem[];
  canConnect: boolean;
  activeIsLocal: boolean;
  isAndroidShell: boolean;
  // Logs and errors
  profileLogs: Record<string, string[]>;
  profileErrors: Record<string, string>;
  logs: string[];
  latestLog: string;
  error: string;
  logPath: string;
  // Import
  importBusy: boolean;
  importStatus: string;
  importUpdates: ImportUpdate[];
  // Self-update
  updateBusy: boolean;
  updateStatus: string;
  availableUpdate: UpdateHandle | null;

  // Profiles
  selectProfile: (profileId: string) => void;
  renameActiveProfile: (name: string) => void;
  onUpdateConfig: <K extends ConfigField>(field: K, value: RemoteConfig[K]) => void;
  onAddProfile: () => void;
  onAddLocalProfile: () => void;
  onImportLocal: () => void;
  applyImportUpdates: () => void;
  onDeleteProfile: () => void;
  deleteProfile: (profileId: string) => void;
  getProfileContextItems: (profile: ConnectionProfile) => ContextMenuItem[];
  // Connections
  connectProfile: (options?: ConnectOptions) => void;
  onConnect: () => void;
  onConnectProfile: (profile: ConnectionProfile) => void;
  onUpgradeRemote: () => void;
  onForceRedeploy: () => void;
  onDisconnect: () => void;
  disconnectProfile: (profileId: string) => void;
  onOpenRemoteWindow: () => void;
  openRemoteWindow: (url: string, profileId?: string, title?: string) => void;
  openActiveInBrowser: () => void;
  onOpenManual: () => void;
  setManualUrl: (url: string) => void;
  syncProfilesToService: (profileId?: string) => void;
  // Views
  setActivePanel: (panel: ActivePanel) => void;
  setSettingsTab: (tab: SettingsTab) => void;
  setConsoleTab: (tab: ConsoleTab) => void;
  setMobileConsoleMode: (mode: MobileConsoleMode) => void;
  onOpenCredentials: () => void;
  onOpenSettings: (section?: SettingsTab) => void;
  onSwitchToExplorer: () => void;
  // Logs, errors, menus, clipboard
  appendProfileLog: (profileId: string, line: string) => void;
  setProfileError: (profileId: string, text: string) => void;
  clearProfileError: (profileId: string) => void;
  onClearLogs: () => void;
  onShowContextMenu: (event: MenuAnchorEvent, title: string, items: (ContextMenuItem | null | undefined | false)[]) => void;
  onCopyText: (text: string, what?: string) => void;
  onOpenLog: () => void;
  // Web login and self-update
  onGlobalOrvaneAuthChange: (auth: GlobalAuth) => void;
  onCheckUpdate: () => void;
  onInstallUpdate: () => void;
  // Sync account and cloud hosts (absent until the app provides them)
  sync?: SyncModel;
}
