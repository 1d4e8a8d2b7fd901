// The SSH terminal sessions of the page: one terminal widget per profile,
// connected to a pseudo-terminal that the native side runs.
//
// Sessions live in this module for the life of the page (a widget with its
// scrollback must survive profile switches, view changes and the layout
// switching between desktop and mobile), so App holds no widget itself: it
// subscribes the two terminal events once (useSshTerminalEvents) and binds
// its latest callbacks on every render. Views read a session's label, busy
// and connected values through useTerminalView, which re-renders on every
// status change, start and stop. Everything runs on the page's one thread.
import { useEffect, useSyncExternalStore } from "react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import "@xterm/xterm/css/xterm.css";
import { errorText, invoke, listen, type UnlistenFn } from "../bridge";
import { toCommandConfig } from "../state/config";
import { profileIdForTerminal, terminalIdFor } from "../state/labels";
import type { ConnectionProfile, ConsoleTab, RemoteConfig } from "../state/types";
import { bytesToBase64, base64ToBytes } from "./base64";
import { T } from "./texts";

export interface TerminalSession {
  term: Terminal;
  fit: FitAddon;
  profileId: string;
  status: string;
  busy: boolean;
  connected: boolean;
}

// What the terminal needs of App; bound on every render of App.
export interface TerminalAppBinding {
  activeProfileId: string;
  activeProfile: ConnectionProfile | undefined;
  config: RemoteConfig;
  canConnect: boolean;
  setConsoleTab: (tab: ConsoleTab) => void;
  appendProfileLog: (profileId: string, line: string) => void;
  setProfileError: (profileId: string, text: string) => void;
  clearProfileError: (profileId: string) => void;
}

const kDefaultCols = 100;
const kDefaultRows = 28;
export const kFitAfterShowMs = 30;
export const kFitAfterStartMs = 60;

const kTerminalOptions = {
  cursorBlink: true,
  convertEol: true,
  fontFamily: 'Menlo, Monaco, Consolas, "Liberation Mono", monospace',
  fontSize: 12,
  lineHeight: 1.2,
  scrollback: 5000,
  theme: { background: "#111111", foreground: "#d4d4d4", cursor: "#d4d4d4", selectionBackground: "#264f78" },
};

const sessions = new Map<string, TerminalSession>();
let binding: TerminalAppBinding | null = null;
let version = 0;
const subscribers = new Set<() => void>();

function changed(): void {
  version += 1;
  subscribers.forEach((notify) => notify());
}

function subscribe(notify: () => void): () => void {
  subscribers.add(notify);
  return () => subscribers.delete(notify);
}

export function bindTerminalApp(app: TerminalAppBinding): void {
  binding = app;
}

export function activeTerminalId(): string {
  return binding ? terminalIdFor(binding.activeProfileId) : "";
}

export function getSession(terminalId: string): TerminalSession | undefined {
  return sessions.get(terminalId);
}

// The profile a terminal belongs to: the one it was created for, else the id
// without its "ssh-" prefix.
function profileOf(terminalId: string): string {
  return sessions.get(terminalId)?.profileId ?? profileIdForTerminal(terminalId);
}

function sendInput(terminalId: string, text: string): void {
  const data = bytesToBase64(new TextEncoder().encode(text));
  invoke("write_ssh_terminal", { id: terminalId, data }).catch((reason) => {
    binding?.setProfileError(profileOf(terminalId), errorText(reason));
  });
}

export function getOrCreateTerminalSession(terminalId: string, profileId = profileIdForTerminal(terminalId)): TerminalSession {
  const existing = sessions.get(terminalId);
  if (existing) return existing;
  const term = new Terminal(kTerminalOptions);
  const fit = new FitAddon();
  term.loadAddon(fit);
  // Each widget sends to its own terminal; only the shown (active) widget
  // has the keyboard, so this is the active terminal id in practice.
  term.onData((text) => sendInput(terminalId, text));
  const session: TerminalSession = { term, fit, profileId, status: T.notConnected, busy: false, connected: false };
  sessions.set(terminalId, session);
  changed();
  return session;
}

// Fits the active widget to its host and tells the remote pseudo-terminal.
// Failures are ignored: a widget not yet placed cannot be fitted, and a
// terminal never started has no remote side to resize.
export function fitActiveTerminal(): void {
  const terminalId = activeTerminalId();
  const session = sessions.get(terminalId);
  if (!session) return;
  try {
    session.fit.fit();
  } catch {
    return;
  }
  invoke("resize_ssh_terminal", { id: terminalId, cols: session.term.cols, rows: session.term.rows }).catch(() => {});
}

export function fitActiveTerminalSoon(delayMs = kFitAfterShowMs): void {
  window.setTimeout(fitActiveTerminal, delayMs);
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

function writeLine(session: TerminalSession, line: string): void {
  session.term.write(`\r\n${line}\r\n`);
}

function target(config: RemoteConfig): string {
  return `${config.username || "user"}@${config.host}:${config.port}`;
}

export async function startSshTerminal(): Promise<void> {
  const app = binding;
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
  const session = getOrCreateTerminalSession(terminalId, profileId);
  session.profileId = profileId;
  session.busy = true;
  session.connected = false;
  session.status = T.connecting;
  changed();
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
    changed();
    app.setProfileError(profileId, message);
    app.appendProfileLog(profileId, `${T.startFailedLogPrefix}${message}`);
    writeLine(session, `[连接失败] ${message}`);
  }
}

export async function stopSshTerminal(): Promise<void> {
  const app = binding;
  if (!app) return;
  const profileId = app.activeProfileId;
  const terminalId = terminalIdFor(profileId);
  const session = sessions.get(terminalId);
  if (session) {
    session.busy = false;
    session.status = T.disconnecting;
    changed();
  }
  try {
    await invoke("stop_ssh_terminal", { id: terminalId });
    if (session) {
      session.connected = false;
      session.status = T.disconnected;
      changed();
    }
  } catch (reason) {
    app.setProfileError(profileId, errorText(reason));
  }
}

// Ends the remote shell of a profile that is being deleted: nothing could
// reach that terminal again, so it would otherwise run until the remote side
// closes it. The widget stays (sessions live as long as the page).
export function stopTerminalForProfile(profileId: string): void {
  const terminalId = terminalIdFor(profileId);
  const session = sessions.get(terminalId);
  if (session) {
    session.busy = false;
    session.connected = false;
    session.status = T.disconnected;
    changed();
  }
  invoke("stop_ssh_terminal", { id: terminalId }).catch(() => {});
}

interface OutputPayload {
  id: string;
  data: string;
}

interface StatusPayload {
  id: string;
  status: string;
  message: string | null;
}

export function handleTerminalOutput(payload: OutputPayload): void {
  const session = sessions.get(payload?.id);
  if (!session) return;
  session.term.write(base64ToBytes(payload.data ?? ""));
}

export function handleTerminalStatus(payload: StatusPayload): void {
  if (!payload || typeof payload.id !== "string") return;
  const text = payload.message || payload.status;
  const session = sessions.get(payload.id);
  if (session) {
    session.status = text;
    session.busy = payload.status === "connecting";
    session.connected = payload.status === "connected";
    changed();
    writeLine(session, `[${text}]`);
  }
  if (payload.status === "error") binding?.setProfileError(profileOf(payload.id), text);
}

// App's hook: binds App's callbacks on every render and holds the two
// app-wide terminal subscriptions from mount to unmount.
export function useSshTerminalEvents(app: TerminalAppBinding): void {
  bindTerminalApp(app);
  useEffect(() => {
    let cancelled = false;
    const unlisteners: UnlistenFn[] = [];
    const keep = (unlisten: UnlistenFn) => (cancelled ? unlisten() : unlisteners.push(unlisten));
    listen<OutputPayload>("ssh-terminal-output", (e) => handleTerminalOutput(e.payload)).then(keep).catch(() => {});
    listen<StatusPayload>("ssh-terminal-status", (e) => handleTerminalStatus(e.payload)).then(keep).catch(() => {});
    return () => {
      cancelled = true;
      unlisteners.forEach((unlisten) => unlisten());
    };
  }, []);
}

export interface TerminalView {
  terminalId: string;
  session: TerminalSession | undefined;
  label: string;
  busy: boolean;
  connected: boolean;
}

// The derived values the controls show for a profile's terminal.
export function useTerminalView(profileId: string): TerminalView {
  useSyncExternalStore(subscribe, () => version);
  const terminalId = terminalIdFor(profileId);
  const session = sessions.get(terminalId);
  return {
    terminalId,
    session,
    label: session?.status || T.notConnected,
    busy: session?.busy ?? false,
    connected: session?.connected ?? false,
  };
}
