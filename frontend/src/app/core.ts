// The state handles that App's operations share.
import type { RefState } from "./useRefState";
import type {
  ActivePanel,
  ConnectionEntry,
  ConnectionProfile,
  ConsoleTab,
  GlobalAuth,
  ImportUpdate,
  RemoteConfig,
  SettingsTab,
} from "../state/types";

export interface AppCore {
  profiles: RefState<ConnectionProfile[]>;
  activeId: RefState<string>;
  config: RefState<RemoteConfig>;
  auth: RefState<GlobalAuth>;
  connections: RefState<Record<string, ConnectionEntry>>;
  lastConnectedAt: RefState<Record<string, number>>;
  // Running connects in start order; the last is the one log lines go to.
  busyIds: RefState<string[]>;
  manualUrl: RefState<string>;
  manualStatus: RefState<string>;
  profileSyncCount: RefState<number>;
  importBusy: RefState<boolean>;
  importStatus: RefState<string>;
  importUpdates: RefState<ImportUpdate[]>;
  activePanel: RefState<ActivePanel>;
  settingsTab: RefState<SettingsTab>;
  consoleTab: RefState<ConsoleTab>;
  logPath: RefState<string>;
  isAndroidShell: boolean;
  appendProfileLog: (profileId: string, line: string) => void;
  setProfileError: (profileId: string, text: string) => void;
  clearProfileError: (profileId: string) => void;
}
