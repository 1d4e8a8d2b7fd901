// The terminal widgets of the SSH terminal sessions (terminalSessions.ts):
// made, placed in the views and started here. Only the terminal views load
// this module, and with it the terminal-emulator widget; everything else of
// the sessions is re-exported, so the views need one import.
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import { errorText, invoke } from "../bridge";
import { toCommandConfig } from "../state/config";
import { profileIdForTerminal, terminalIdFor } from "../state/labels";
import type { RemoteConfig } from "../state/types";
import {
  addSession,
  currentTerminalApp,
  dropHeldOutput,
  fitActiveTerminal,
  getSession,
  kFitAfterShowMs,
  kFitAfterStartMs,
  notifyChanged,
  sendInput,
  writeLine,
  type TerminalSession,
} from "./terminalSessions";
import { T } from "./texts";

export * from "./terminalSessions";

const kDefaultCols = 100;
const kDefaultRows = 28;

const kTerminalOptions = {
  cursorBlink: true,
  convertEol: true,
  fontFamily: 'Menlo, Monaco, Consolas, "Liberation Mono", monospace',
  fontSize: 12,
  lineHeight: 1.2,
  scrollback: 5000,
  theme: { background: "#111111", foreground: "#d4d4d4", cursor: "#d4d4d4", selectionBackground: "#264f78" },
};

export function getOrCreateTerminalSession(terminalId: string, profileId = profileIdForTerminal(terminalId)): TerminalSession {
  const existing = getSession(terminalId);
  if (existing) return existing;
  const term = new Terminal(kTerminalOptions);
  const fit = new FitAddon();
  term.loadAddon(fit);
  // Each widget sends to its own terminal; only the shown (active) widget
  // has the keyboard, so this is the active terminal id in practice.
  term.onData((text) => sendInput(terminalId, text));
  const session: TerminalSession = { term, fit, profileId, status: T.notConnected, busy: false, connected: false };
  addSession(terminalId, session);
  return session;
}

// Puts the active widget into `host` (opening it there the first time) and
// keeps it fitted while the host's size changes. The returned function stops
// the observation; the widget stays where it is.
export function placeTerminal(host: HTMLElement, terminalId: string): () => void {
  const session = getOrCreateTerminalSession(terminalId);
  const element = session.term.element;
  if (element) {
    if (element.parentElement !== host) host.replaceChildren(element);
  } else {
    host.replaceChildren();
    session.term.open(host);
  }
  const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(() => fitActiveTerminal());
  observer?.observe(host);
  const timer = window.setTimeout(fitActiveTerminal, kFitAfterShowMs);
  return () => {
    observer?.disconnect();
    window.clearTimeout(timer);
  };
}

function target(config: RemoteConfig): string {
  return `${config.username || "user"}@${config.host}:${config.port}`;
}

export async function startSshTerminal(): Promise<void> {
  const app = currentTerminalApp();
  if (!app) return;
  const profileId = app.activeProfileId;
  if (app.activeProfile?.kind === "local") {
    app.setProfileError(profileId, T.localNeedsNoTerminal);
    return;
  }
  if (!app.canConnect) {
    app.setProfileError(profileId, T.fillHostFirst);
    return;
  }
  const config = app.config;
  const terminalId = terminalIdFor(profileId);
  app.setConsoleTab("ssh");
  app.clearProfileError(profileId);
  app.appendProfileLog(profileId, `${T.startLogPrefix}${target(config)}`);
  dropHeldOutput(terminalId);
  const session = getOrCreateTerminalSession(terminalId, profileId);
  session.profileId = profileId;
  session.busy = true;
  session.connected = false;
  session.status = T.connecting;
  notifyChanged();
  session.term.reset();
  session.term.write(`连接 ${target(config)}...\r\n`);
  const req = {
    id: terminalId,
    cfg: toCommandConfig(config),
    cols: session.term.cols || kDefaultCols,
    rows: session.term.rows || kDefaultRows,
  };
  try {
    await invoke("start_ssh_terminal", { req });
    app.appendProfileLog(profileId, T.startSent);
    window.setTimeout(fitActiveTerminal, kFitAfterStartMs);
  } catch (reason) {
    const message = errorText(reason);
    session.status = T.startFailed;
    session.busy = false;
    session.connected = false;
    notifyChanged();
    app.setProfileError(profileId, message);
    app.appendProfileLog(profileId, `${T.startFailedLogPrefix}${message}`);
    writeLine(session, `[连接失败] ${message}`);
  }
}

