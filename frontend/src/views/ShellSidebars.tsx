// Side bar contents of the home, settings and terminal views.
import { AppWindow, Check, Download, ExternalLink, FilePlus2, KeyRound, RefreshCw, Server, User } from "lucide-react";
import type { AppModel } from "../appModel";
import { onMenuKey } from "../components/ContextMenu";
import { Spinner } from "../components/Spinner";
import { profileShownName } from "../state/config";
import type { SettingsTab } from "../state/types";
import { sortRecentProfiles } from "./homeModel";

const kRecentLimit = 8;

export function HomeSidebar({ app }: { app: AppModel }) {
  const recent = sortRecentProfiles(app.profiles, app.lastConnectedAt).slice(0, kRecentLimit);
  return (
    <>
      <div className="side-group">
        <div className="side-group-title">快速操作</div>
        <button type="button" className="side-item" onClick={app.onAddProfile}>
          <FilePlus2 size={16} aria-hidden /> 新建 SSH 连接
        </button>
        <button type="button" className="side-item" onClick={app.onAddLocalProfile}>
          <Server size={16} aria-hidden /> 新建本机服务
        </button>
        <button type="button" className="side-item" disabled={app.importBusy} onClick={app.onImportLocal}>
          {app.importBusy ? <Spinner /> : <Download size={16} aria-hidden />} 导入本机 SSH
        </button>
      </div>
      <div className="side-group">
        <div className="side-group-title">最近连接</div>
        {recent.length === 0 && <div className="side-empty">暂无连接，先新建一个</div>}
        {recent.map((p) => {
          const name = profileShownName(p);
          return (
            <button
              key={p.id}
              type="button"
              className={`side-item${p.id === app.activeProfileId ? " active" : ""}`}
              title={name}
              onClick={() => {
                app.selectProfile(p.id);
                app.setActivePanel("ssh");
              }}
              onContextMenu={(e) => app.onShowContextMenu(e, name, app.getProfileContextItems(p))}
              onKeyDown={onMenuKey((anchor) => app.onShowContextMenu(anchor, name, app.getProfileContextItems(p)))}
            >
              {app.connections[p.id] ? <Check size={16} aria-hidden /> : <Server size={16} aria-hidden />}
              <span className="ellipsis">{name}</span>
            </button>
          );
        })}
      </div>
    </>
  );
}

const kSettingsSections: { id: SettingsTab; label: string; icon: React.ReactNode }[] = [
  { id: "account", label: "账号", icon: <User size={16} aria-hidden /> },
  { id: "credentials", label: "Web 登录", icon: <KeyRound size={16} aria-hidden /> },
  { id: "cloud-hosts", label: "云端 SSH 主机", icon: <RefreshCw size={16} aria-hidden /> },
  { id: "system", label: "系统更新与日志", icon: <Download size={16} aria-hidden /> },
];

export function SettingsSidebar({ app }: { app: AppModel }) {
  return (
    <div className="side-group">
      {kSettingsSections.map((s) => (
        <button
          key={s.id}
          type="button"
          className={`side-item${app.settingsTab === s.id ? " active" : ""}`}
          aria-current={app.settingsTab === s.id ? "true" : undefined}
          onClick={() => app.setSettingsTab(s.id)}
        >
          {s.icon} {s.label}
        </button>
      ))}
    </div>
  );
}

export function TerminalSidebar({ app }: { app: AppModel }) {
  const connected = Boolean(app.activeConnection);
  return (
    <div className="side-group">
      <button type="button" className="side-item" disabled={!connected} onClick={app.onOpenRemoteWindow}>
        <AppWindow size={16} aria-hidden /> {connected ? "打开远端窗口" : "当前 SSH 未连接"}
      </button>
      <button type="button" className="side-item" disabled={!connected} onClick={app.openActiveInBrowser}>
        <ExternalLink size={16} aria-hidden /> 外部浏览器打开
      </button>
    </div>
  );
}
