// The desktop navigation: one entry per view, in the order of the navigation
// bar. Adding a view is one view file plus one entry here.
import type { ComponentType, ReactNode } from "react";
import { FolderTree, House, Server, Settings, Users } from "lucide-react";
import type { AppModel } from "./appModel";
import type { ActivePanel } from "./state/types";
import { lazyView, loadOnce } from "./lazyView";
import { HomeWithSync } from "./sync/syncViews";
import { HomeSidebar, SettingsSidebar, TerminalSidebar } from "./views/ShellSidebars";

// Only the home view is part of the first screen; every other view's code
// loads the first time it is shown.
const TeamSpaceView = lazyView(() => import("./views/TeamSpaceView").then((m) => m.TeamSpaceView));
const loadWorkbench = loadOnce(() => Promise.all([import("./views/WorkbenchView"), import("./views/WorkbenchSidebar")]));
const WorkbenchView = lazyView(() => loadWorkbench().then(([m]) => m.WorkbenchView));
const WorkbenchSidebar = lazyView(() => loadWorkbench().then(([, m]) => m.WorkbenchSidebar));
const loadSsh = loadOnce(() => Promise.all([import("./views/SshProfilesView"), import("./views/SshSidebar")]));
const SshProfilesView = lazyView(() => loadSsh().then(([m]) => m.SshProfilesView));
const SshSidebar = lazyView(() => loadSsh().then(([, m]) => m.SshSidebar));
const SettingsWithSync = lazyView(() => import("./sync/settingsWithSync").then((m) => m.SettingsWithSync));
const TerminalInfoPage = lazyView(() => import("./views/TerminalPanel").then((m) => m.TerminalInfoPage));

export interface ViewProps {
  app: AppModel;
}

export interface ViewEntry {
  id: ActivePanel;
  label: string;
  icon: ReactNode;
  sidebarTitle: string;
  Main: ComponentType<ViewProps>;
  Sidebar?: ComponentType<ViewProps>;
  // false: reachable, but without a button in the navigation bar.
  inNavigation?: boolean;
}

// Order of the bar: home, team-space, explorer, ssh, settings. The team space
// view joins between home and explorer once it is built.
export const DESKTOP_VIEWS: ViewEntry[] = [
  { id: "home", label: "主页", icon: <House size={18} />, sidebarTitle: "主页", Main: HomeWithSync, Sidebar: HomeSidebar },
  { id: "team-space", label: "团队空间", icon: <Users size={18} />, sidebarTitle: "团队空间", Main: TeamSpaceView },
  { id: "explorer", label: "会话", icon: <FolderTree size={18} />, sidebarTitle: "会话", Main: WorkbenchView, Sidebar: WorkbenchSidebar },
  { id: "ssh", label: "SSH", icon: <Server size={18} />, sidebarTitle: "SSH 管理", Main: SshProfilesView, Sidebar: SshSidebar },
  { id: "settings", label: "设置", icon: <Settings size={18} />, sidebarTitle: "设置", Main: SettingsWithSync, Sidebar: SettingsSidebar },
  { id: "terminal", label: "终端", icon: null, sidebarTitle: "终端", Main: TerminalInfoPage, Sidebar: TerminalSidebar, inNavigation: false },
];

// Any other panel shows the workbench.
export function viewFor(panel: ActivePanel): ViewEntry {
  return DESKTOP_VIEWS.find((v) => v.id === panel) ?? DESKTOP_VIEWS.find((v) => v.id === "explorer")!;
}
