// The SSH terminal's views. The sessions themselves live in
// src/terminal/sshTerminals.ts (App calls useSshTerminalEvents once and
// stopTerminalForProfile when a profile is deleted).
//
// TerminalPanel({ app }): the content of the workbench console's "SSH 终端"
//   tab: the label, "连接"/"重连", "断开", and the terminal area whose right
//   click opens the "SSH 终端" menu. Mount it while app.consoleTab is "ssh".
//   Uses activeProfileId, activeProfile, canConnect, consoleTab,
//   onShowContextMenu, onCopyText.
// TerminalHost({ app, className, testId, onClick }): the element the active
//   profile's widget is placed in while app.consoleTab is "ssh" (also used
//   by the mobile terminal page).
// TerminalInfoPage({ app }): the desktop view "terminal". Uses
//   activeConnection, onOpenRemoteWindow, setActivePanel.
// All stateless: the widget and its status belong to the session.
import { useEffect, useRef, type MouseEvent } from "react";
import { Copy, Eraser, ExternalLink, LoaderCircle, Play, Square } from "lucide-react";
import type { AppModel } from "../appModel";
import {
  getSession,
  placeTerminal,
  startSshTerminal,
  stopSshTerminal,
  useTerminalView,
} from "../terminal/sshTerminals";
import { terminalIdFor } from "../state/labels";
import "./terminal.css";

// Whether the terminal of the active profile may be started now.
export function canStartTerminal(app: AppModel, busy: boolean): boolean {
  return !busy && app.canConnect && app.activeProfile?.kind !== "local";
}

export function TerminalHost({
  app,
  className = "native-terminal-host",
  testId,
  onClick,
}: {
  app: AppModel;
  className?: string;
  testId?: string;
  onClick?: () => void;
}) {
  const host = useRef<HTMLDivElement>(null);
  const terminalId = terminalIdFor(app.activeProfileId);
  const shown = app.consoleTab === "ssh";
  useEffect(() => {
    if (!shown || !host.current) return;
    return placeTerminal(host.current, terminalId);
  }, [shown, terminalId]);
  return <div ref={host} className={className} data-testid={testId} onClick={onClick} />;
}

export function TerminalPanel({ app }: { app: AppModel }) {
  const view = useTerminalView(app.activeProfileId);
  const startable = canStartTerminal(app, view.busy);

  const onContextMenu = (event: MouseEvent) => {
    const term = getSession(view.terminalId)?.term;
    // The menu takes the keyboard: Escape must close it, not reach the shell.
    term?.blur();
    app.onShowContextMenu(event, "SSH 终端", [
      {
        label: view.connected ? "重连 SSH 终端" : "连接 SSH 终端",
        icon: <Play size={14} />,
        disabled: !startable,
        action: () => void startSshTerminal(),
      },
      { label: "断开 SSH 终端", icon: <Square size={14} />, disabled: !view.connected, action: () => void stopSshTerminal() },
      {
        label: "复制选中文本",
        icon: <Copy size={14} />,
        disabled: !term?.hasSelection(),
        action: () => app.onCopyText(term?.getSelection() ?? "", "选中文本"),
      },
      { label: "清空终端", icon: <Eraser size={14} />, action: () => term?.clear() },
    ]);
  };

  return (
    <div className="terminal-panel" data-testid="terminal-panel">
      <div className="terminal-toolbar">
        <span className="terminal-label" data-testid="terminal-label">
          {view.label}
        </span>
        <button type="button" className="btn btn-primary" disabled={!startable} onClick={() => void startSshTerminal()}>
          {view.busy ? <LoaderCircle size={14} className="spin" aria-hidden /> : <Play size={14} aria-hidden />}
          {view.connected ? "重连" : "连接"}
        </button>
        <button type="button" className="btn" disabled={!view.connected} onClick={() => void stopSshTerminal()}>
          <Square size={14} aria-hidden />
          断开
        </button>
      </div>
      <div className="terminal-area" onContextMenu={onContextMenu}>
        <TerminalHost app={app} testId="terminal-host" />
      </div>
    </div>
  );
}

export function TerminalInfoPage({ app }: { app: AppModel }) {
  const entry = app.activeConnection;
  return (
    <div className="terminal-info-page">
      <div className="terminal-info-kicker">native · ssh terminal</div>
      <h1 className="terminal-info-title">终端</h1>
      <div className="terminal-info-actions">
        <button type="button" className="btn" disabled={!entry} onClick={() => app.onOpenRemoteWindow()}>
          <ExternalLink size={14} aria-hidden />
          打开远端窗口
        </button>
      </div>
      {entry ? (
        <p className="terminal-info-text">
          当前连接：<span className="mono">{entry.url}</span>
          <br />
          原生 SSH 终端嵌在「资源」视图底部的控制台里。先切回「资源」面板， 再点底部「SSH 终端」标签即可使用同一连接的 PTY 会话。
        </p>
      ) : (
        <p className="terminal-info-text">
          没有正在连接的远端。先在「资源」面板里选一个 profile 并点「连接并启动」， 然后再回到这里查看终端。
        </p>
      )}
      <button type="button" className="btn btn-primary" onClick={() => app.setActivePanel("explorer")}>
        返回资源面板
      </button>
    </div>
  );
}

export default TerminalPanel;
