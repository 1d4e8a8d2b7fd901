// MobileShell: the whole frame in the mobile layout (app.layout "mobile");
// App renders it instead of the desktop frame. A header, one page per view
// and a bottom navigation bar, all drawn from App's state; no state here.
//
// Props:
//   app                AppModel (read only).
//   contextMenu        the rendered app-wide context menu (App's ContextMenu
//                      element), drawn inside the root element.
//   fileBrowser        (enabled) => the remote file browser for the page
//                      "explorer"; enabled only for a connected SSH profile.
//   accountSection,
//   cloudHostsSection  passed on to SettingsView.
import type { MouseEvent, ReactNode } from "react";
import { Download, FolderTree, House, ScrollText, Server, Settings, SquareTerminal, Plus } from "lucide-react";
import type { AppModel } from "../appModel";
import { MOBILE_NAV_ITEMS, mobilePageFor, mobilePageLabel, type MobileNavIcon } from "../layout";
import type { ActivePanel } from "../state/types";
import { lazyView } from "../lazyView";
import { MobileHomePage } from "./mobile/MobileHomePage";
import { ProfileDot } from "./mobile/ProfileDot";
import { ConnectButton } from "./mobile/ConnectButton";
import "./mobile.css";

// The home page is the first screen; the other pages load when first shown.
const MobileExplorerPage = lazyView(() => import("./mobile/MobileExplorerPage").then((m) => m.MobileExplorerPage));
const MobileSettingsPage = lazyView(() => import("./mobile/MobileSettingsPage").then((m) => m.MobileSettingsPage));
const MobileSshPage = lazyView(() => import("./mobile/MobileSshPage").then((m) => m.MobileSshPage));
const MobileTerminalPage = lazyView(() => import("./mobile/MobileTerminalPage").then((m) => m.MobileTerminalPage));

const kNavIcons: Record<MobileNavIcon, ReactNode> = {
  house: <House size={20} aria-hidden />,
  "folder-tree": <FolderTree size={20} aria-hidden />,
  server: <Server size={20} aria-hidden />,
  terminal: <SquareTerminal size={20} aria-hidden />,
  gear: <Settings size={20} aria-hidden />,
};

export interface MobileShellProps {
  app: AppModel;
  contextMenu?: ReactNode;
  fileBrowser?: (enabled: boolean) => ReactNode;
  accountSection?: ReactNode;
  cloudHostsSection?: ReactNode;
}

export function activeProfileName(app: AppModel): string {
  return app.activeProfile?.name || "未命名连接";
}

function isTextEntry(target: EventTarget | null): boolean {
  return target instanceof HTMLElement && Boolean(target.closest("input, textarea"));
}

export function MobileShell({ app, contextMenu, fileBrowser, accountSection, cloudHostsSection }: MobileShellProps) {
  const page = mobilePageFor(app.activePanel);
  const connected = Boolean(app.activeConnection);
  const headerStatus = `${activeProfileName(app)} · ${app.statusText}`;
  const onContextMenu = (event: MouseEvent) => {
    if (isTextEntry(event.target)) return;
    app.onShowContextMenu(event, "Orvane Dev", [
      {
        label: "新建 SSH 连接",
        icon: <Plus size={14} />,
        action: () => {
          app.onAddProfile();
          app.setActivePanel("ssh");
        },
      },
      { label: "导入本机 SSH", icon: <Download size={14} />, disabled: app.importBusy, action: () => app.onImportLocal() },
      { label: "打开日志文件", icon: <ScrollText size={14} />, action: () => app.onOpenLog() },
    ]);
  };

  let body: ReactNode;
  switch (page) {
    case "home":
      body = <MobileHomePage app={app} />;
      break;
    case "explorer":
      body = <MobileExplorerPage app={app} fileBrowser={fileBrowser} />;
      break;
    case "ssh":
      body = <MobileSshPage app={app} />;
      break;
    case "terminal":
      body = <MobileTerminalPage app={app} />;
      break;
    default:
      body = <MobileSettingsPage app={app} accountSection={accountSection} cloudHostsSection={cloudHostsSection} />;
  }

  return (
    <div className="desktop-shell mobile-shell" onContextMenu={onContextMenu}>
      {contextMenu}
      <header className="mobile-header">
        <ProfileDot online={connected} busy={app.busyOnActive} />
        <div className="mobile-header-text">
          <strong className="mobile-page-label">{mobilePageLabel(app.activePanel)}</strong>
          <span className="mobile-header-status" title={headerStatus}>
            {headerStatus}
          </span>
        </div>
        <ConnectButton app={app} />
      </header>
      <main className="mobile-page" data-page={page}>
        {body}
      </main>
      <nav className="mobile-nav" aria-label="主导航">
        {MOBILE_NAV_ITEMS.map((item) => (
          <button
            key={item.id}
            type="button"
            className={`mobile-nav-item${item.id === page ? " active" : ""}`}
            aria-current={item.id === page ? "page" : undefined}
            onClick={() => app.setActivePanel(item.id as ActivePanel)}
          >
            {kNavIcons[item.icon]}
            <span>{item.label}</span>
          </button>
        ))}
      </nav>
    </div>
  );
}

export default MobileShell;
