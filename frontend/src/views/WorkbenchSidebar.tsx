// Side bar of the workbench ("explorer"): current connections, console
// shortcuts and the connect action.
import { AppWindow, FolderTree, Play, ScrollText, SquareTerminal } from "lucide-react";
import type { AppModel } from "../appModel";
import { Spinner } from "../components/Spinner";
import { fitActiveTerminalSoon } from "../terminal/sshTerminals";
import { ProfileDot } from "./mobile/ProfileDot";

function subline(app: AppModel, id: string): string {
  const p = app.profiles.find((x) => x.id === id)!;
  const entry = app.connections[id];
  if (entry) return entry.url;
  if (app.isBusyProfile(id)) return "正在连接";
  if (p.kind === "local") return `本机 ${p.config.localPort}`;
  return p.config.host || "未连接";
}

export function WorkbenchSidebar({ app }: { app: AppModel }) {
  const rows = app.profiles.filter((p) => p.id === app.activeProfileId || app.connections[p.id]);
  const showConsole = (tab: "output" | "ssh") => {
    app.setConsoleTab(tab);
    fitActiveTerminalSoon();
  };
  return (
    <>
      <div className="side-group">
        <div className="side-group-title">当前连接</div>
        {rows.map((p) => {
          const sub = subline(app, p.id);
          return (
            <button
              key={p.id}
              type="button"
              className={`side-item two-line${p.id === app.activeProfileId ? " active" : ""}`}
              title={sub}
              onClick={() => app.selectProfile(p.id)}
            >
              <ProfileDot online={Boolean(app.connections[p.id])} busy={app.isBusyProfile(p.id)} />
              <span className="side-item-text">
                <span className="ellipsis">{p.name || "未命名连接"}</span>
                <span className="side-sub ellipsis mono">{sub}</span>
              </span>
            </button>
          );
        })}
        <button type="button" className="side-link" onClick={() => app.setActivePanel("ssh")}>
          管理全部 SSH 连接 →
        </button>
      </div>
      <div className="side-group">
        <div className="side-group-title">会话区域</div>
        <button type="button" className="side-item active" aria-current="true">
          <FolderTree size={16} aria-hidden /> 远端文件
        </button>
        <button type="button" className="side-item" onClick={() => showConsole("output")}>
          <ScrollText size={16} aria-hidden /> 输出日志
        </button>
        <button type="button" className="side-item" onClick={() => showConsole("ssh")}>
          <SquareTerminal size={16} aria-hidden /> SSH 终端
        </button>
      </div>
      <div className="side-group">
        <div className="side-group-title">操作</div>
        <button type="button" className="btn btn-primary side-action" disabled={app.busy || !app.canConnect} onClick={app.onConnect}>
          {app.busy ? <Spinner /> : <Play size={16} aria-hidden />}
          {app.busy ? "启动中" : app.activeIsLocal ? "启动本机服务" : "连接并启动"}
        </button>
        {app.activeConnection && (
          <button type="button" className="btn btn-secondary side-action" onClick={app.onOpenRemoteWindow}>
            <AppWindow size={16} aria-hidden /> 打开 Orvane
          </button>
        )}
      </div>
    </>
  );
}
