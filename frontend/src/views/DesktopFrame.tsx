// The desktop frame: top bar, navigation bar, side bar and the main area.
// Props: app (AppModel), contextMenu (the rendered app-wide menu),
// onContextMenu (the app-wide right-click handler).
import type { MouseEvent, ReactNode } from "react";
import { ExternalLink, Play, Server, SlidersHorizontal } from "lucide-react";
import type { AppModel } from "../appModel";
import { Spinner } from "../components/Spinner";
import { DESKTOP_VIEWS, viewFor } from "../navigation";

export function DesktopFrame({ app, contextMenu, onContextMenu }: { app: AppModel; contextMenu: ReactNode; onContextMenu: (e: MouseEvent) => void }) {
  const view = viewFor(app.activePanel);
  const { Main, Sidebar } = view;
  return (
    <div className="desktop-shell" onContextMenu={onContextMenu}>
      {contextMenu}
      <header className="topbar">
        <div className="topbar-brand">
          <Server size={18} aria-hidden />
          <span className="topbar-name">Orvane Dev</span>
          <span className="topbar-status" data-testid="status-text">{app.statusText}</span>
        </div>
        <div className="topbar-actions">
          <button type="button" className="btn btn-secondary" onClick={() => app.setActivePanel("ssh")}>
            <SlidersHorizontal size={16} aria-hidden />
            配置
          </button>
          <button type="button" className="btn btn-primary" data-testid="topbar-connect" disabled={app.busy || !app.canConnect} onClick={app.onConnect}>
            {app.busy ? <Spinner /> : <Play size={16} aria-hidden />}
            {app.busy ? "连接中" : "重连"}
          </button>
          <button type="button" className="btn btn-secondary" disabled={!app.activeConnection} onClick={app.openActiveInBrowser}>
            <ExternalLink size={16} aria-hidden />
            外部打开
          </button>
        </div>
      </header>
      <div className="frame-body">
        <nav className="navbar" aria-label="主导航">
          {DESKTOP_VIEWS.filter((v) => v.inNavigation !== false).map((v) => (
            <button
              key={v.id}
              type="button"
              className={`nav-item${v.id === view.id ? " active" : ""}`}
              aria-label={v.label}
              title={v.label}
              aria-current={v.id === view.id ? "page" : undefined}
              onClick={() => app.setActivePanel(v.id)}
            >
              {v.icon}
            </button>
          ))}
        </nav>
        <aside className="sidebar">
          <h2 className="sidebar-title">{view.sidebarTitle}</h2>
          {Sidebar && <Sidebar app={app} />}
        </aside>
        <main className="main-area">
          <Main app={app} />
        </main>
      </div>
    </div>
  );
}
