// The mobile page "terminal": the active profile's SSH terminal above a
// small console (output log or a hint while the SSH tab is shown).
// Props: app (AppModel). Stateless: the widget belongs to its session.
import type { MouseEvent } from "react";
import { Copy, Play, ScrollText, Square } from "lucide-react";
import type { AppModel } from "../../appModel";
import { Spinner } from "../../components/Spinner";
import {
  fitActiveTerminalSoon,
  kFitAfterShowMs,
  kFitAfterStartMs,
  startSshTerminal,
  stopSshTerminal,
  useTerminalView,
} from "../../terminal/sshTerminals";
import { canStartTerminal, TerminalHost } from "../TerminalPanel";

// The texts "复制全部输出" copies: the error, the connection's log and the log
// lines, empty ones left out, joined by an empty line.
export function allOutputText(app: AppModel): string {
  return [app.error, app.activeConnection?.log ?? "", app.logs.join("\n")].filter((part) => part).join("\n\n");
}

export function MobileTerminalPage({ app }: { app: AppModel }) {
  const view = useTerminalView(app.activeProfileId);
  const startable = canStartTerminal(app, view.busy);
  const onStart = () => {
    app.setConsoleTab("ssh");
    void startSshTerminal();
    fitActiveTerminalSoon(kFitAfterStartMs);
  };
  const onOutputMenu = (event: MouseEvent) => {
    const all = allOutputText(app);
    app.onShowContextMenu(event, "输出", [
      { label: "复制全部输出", icon: <Copy size={14} />, disabled: !all, action: () => app.onCopyText(all, "输出") },
      { label: "打开日志文件", icon: <ScrollText size={14} />, action: () => app.onOpenLog() },
    ]);
  };
  const showSsh = app.consoleTab === "ssh";
  return (
    <div className="mobile-page-body mobile-terminal-page">
      <div className="mobile-actions">
        <button type="button" className="btn btn-primary mobile-touch" disabled={!startable} onClick={onStart}>
          {view.busy ? <Spinner size={16} /> : <Play size={16} aria-hidden />}
          {view.connected ? "重连终端" : "连接终端"}
        </button>
        <button type="button" className="btn mobile-touch" disabled={!view.connected} onClick={() => void stopSshTerminal()}>
          <Square size={16} aria-hidden />
          断开
        </button>
        <span className="terminal-label" data-testid="terminal-label">
          {view.label}
        </span>
      </div>
      <TerminalHost app={app} className="mobile-terminal-host" testId="terminal-host" onClick={() => fitActiveTerminalSoon(kFitAfterShowMs)} />
      <section className="mobile-console">
        <div className="mobile-tabs" role="tablist" aria-label="输出">
          <button type="button" role="tab" aria-selected={!showSsh} className={`mobile-tab${showSsh ? "" : " active"}`} onClick={() => app.setConsoleTab("output")}>
            输出
          </button>
          <button
            type="button"
            role="tab"
            aria-selected={showSsh}
            className={`mobile-tab${showSsh ? " active" : ""}`}
            onClick={() => {
              app.setConsoleTab("ssh");
              fitActiveTerminalSoon(kFitAfterShowMs);
            }}
          >
            SSH
          </button>
          <button type="button" className="mobile-tab" onClick={() => app.onClearLogs()}>
            清空
          </button>
        </div>
        {showSsh ? (
          <p className="mobile-note">SSH 终端在上方区域操作。</p>
        ) : (
          <div className="mobile-output mono" onContextMenu={onOutputMenu} data-testid="mobile-output">
            {app.error && <div className="mobile-error">{app.error}</div>}
            {app.activeConnection?.log && <pre>{app.activeConnection.log}</pre>}
            <pre>{app.logs.length ? app.logs.join("\n") : "暂无输出"}</pre>
          </div>
        )}
      </section>
    </div>
  );
}
