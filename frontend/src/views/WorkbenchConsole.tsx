// The workbench console: the output log of the active profile and the SSH
// terminal tab.
import { useLayoutEffect, useRef, type MouseEvent } from "react";
import { ChevronDown, ChevronUp, Copy, Eraser, ScrollText } from "lucide-react";
import type { AppModel } from "../appModel";
import { fitActiveTerminalSoon } from "../terminal/sshTerminals";
import { TerminalPanel } from "./TerminalPanel";

// Keeps a log scrolled to its newest line unless the user scrolled up.
function useStickToBottom(dep: unknown) {
  const ref = useRef<HTMLDivElement>(null);
  const stuck = useRef(true);
  useLayoutEffect(() => {
    const el = ref.current;
    if (el && stuck.current) el.scrollTop = el.scrollHeight;
  }, [dep]);
  const onScroll = () => {
    const el = ref.current;
    if (el) stuck.current = el.scrollHeight - el.scrollTop - el.clientHeight < 8;
  };
  return { ref, onScroll };
}

export function WorkbenchConsole({ app }: { app: AppModel }) {
  const entryLog = app.activeConnection?.log ?? "";
  const joined = app.logs.join("\n");
  const scroll = useStickToBottom(`${app.activeProfileId}:${app.logs.length}:${app.latestLog}`);
  const expanded = app.mobileConsoleMode === "expanded";
  const showSsh = () => {
    app.setConsoleTab("ssh");
    fitActiveTerminalSoon();
  };
  const onOutputMenu = (event: MouseEvent) => {
    const parts = [app.error, entryLog, joined].filter((s) => s);
    app.onShowContextMenu(event, "输出", [
      { label: "复制全部输出", icon: <Copy size={14} />, disabled: parts.length === 0, action: () => app.onCopyText(parts.join("\n\n"), "输出") },
      { label: "清空当前输出", icon: <Eraser size={14} />, disabled: app.logs.length === 0, action: app.onClearLogs },
      { label: "打开日志文件", icon: <ScrollText size={14} />, action: app.onOpenLog },
    ]);
  };
  return (
    <section className={`console${expanded ? " expanded" : ""}`} aria-label="控制台">
      <header className="console-head">
        <div className="console-tabs" role="tablist">
          <button type="button" role="tab" aria-selected={app.consoleTab === "output"} className={`console-tab${app.consoleTab === "output" ? " active" : ""}`} onClick={() => app.setConsoleTab("output")}>
            输出
          </button>
          <button type="button" role="tab" aria-selected={app.consoleTab === "ssh"} className={`console-tab${app.consoleTab === "ssh" ? " active" : ""}`} onClick={showSsh}>
            SSH 终端
          </button>
        </div>
        {app.consoleTab === "output" && (
          <>
            <span className="console-latest mono ellipsis" title={app.latestLog}>{app.latestLog || "暂无日志"}</span>
            <button type="button" className="btn btn-secondary btn-small" onClick={app.onClearLogs}>清空</button>
          </>
        )}
        <button
          type="button"
          className="btn btn-secondary btn-small console-toggle"
          onClick={() => {
            app.setMobileConsoleMode(expanded ? "collapsed" : "expanded");
            if (!expanded && app.consoleTab === "ssh") fitActiveTerminalSoon();
          }}
        >
          {expanded ? <ChevronDown size={14} aria-hidden /> : <ChevronUp size={14} aria-hidden />}
          {expanded ? "收起" : "展开"}
        </button>
      </header>
      {app.consoleTab === "output" ? (
        <div className="console-body mono" data-testid="console-output" ref={scroll.ref} onScroll={scroll.onScroll} onContextMenu={onOutputMenu}>
          {app.error && <div className="console-error" data-testid="console-error">{app.error}</div>}
          {entryLog && <pre className="console-entry-log">{entryLog}</pre>}
          <pre className="console-lines" data-testid="console-lines">{joined || "暂无输出"}</pre>
        </div>
      ) : (
        <TerminalPanel app={app} />
      )}
    </section>
  );
}
