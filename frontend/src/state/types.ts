// Records shared by the shell and every view.

// A connection record in its front-end form: all ten fields present, texts
// empty for none, ports as numbers (0 while a number field is cleared).
export interface RemoteConfig {
  host: string;
  port: number;
  username: string;
  password: string;
  privateKey: string;
  installRoot: string;
  remotePort: number;
  localPort: number;
  authUsername: string;
  authPassword: string;
}

export type ConfigField = keyof RemoteConfig;

// The record as the native commands take it (`cfg`): absent optionals as null.
export interface CommandConfig {
  host: string;
  port: number;
  username: string;
  password: string | null;
  privateKey: string | null;
  installRoot: string;
  remotePort: number;
  localPort: number;
  authUsername: string | null;
  authPassword: string | null;
}

export interface LocalCommandConfig {
  installRoot: string;
  localPort: number;
  authUsername: string | null;
  authPassword: string | null;
}

export type ProfileKind = "ssh" | "local";

export interface ConnectionProfile {
  id: string;
  name: string;
  kind: ProfileKind;
  config: RemoteConfig;
}

export interface DesktopSshProfile {
  name: string;
  kind: ProfileKind;
  config: CommandConfig;
}

export interface LaunchResult {
  url: string;
  embedUrl: string;
  localPort: number;
  remotePort: number;
  installRoot: string;
  log: string;
}

export interface ConnectionEntry extends LaunchResult {
  profileId: string;
  profileName: string;
  remoteUrl: string;
}

export interface TunnelStatus {
  localPort: number;
  remotePort: number;
  installRoot: string;
  url: string;
  embedUrl: string;
}

export interface ServiceProxyInfo {
  url: string;
  embedUrl: string;
  localPort: number;
}

export interface SshProfileSyncSummary {
  synced: number;
  reachable: number;
  unreachable: number;
}

export interface GlobalAuth {
  username: string;
  password: string;
}

export interface LocalSshHost {
  alias: string;
  hostName: string;
  user: string | null;
  port: number | null;
  identityFile: string | null;
}

export interface ImportDiff {
  field: string;
  before: string;
  after: string;
}

export interface ImportUpdate {
  profileId: string;
  name: string;
  nextConfig: RemoteConfig;
  diffs: ImportDiff[];
}

export interface StatusItem {
  label: string;
  detail: string;
  active: boolean;
  done: boolean;
}

export type ActivePanel = "home" | "team-space" | "explorer" | "ssh" | "settings" | "terminal";
export type SettingsTab = "account" | "credentials" | "cloud-hosts" | "system";
export type ConsoleTab = "output" | "ssh";
export type MobileConsoleMode = "collapsed" | "expanded";
export type Layout = "desktop" | "mobile";

export interface ContextMenuItem {
  label: string;
  icon?: React.ReactNode;
  disabled?: boolean;
  danger?: boolean;
  action: () => void;
}

export interface ConnectOptions {
  profileId?: string;
  connectionConfig?: RemoteConfig;
  upgrade?: boolean;
  forceRedeploy?: boolean;
}
