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
//
// This module never loads the terminal-emulator widget itself: App needs it
// from the first screen on, the widget only once a terminal is shown, so
// widgets are made in sshTerminals.ts, which the terminal views load.
import { useEffect, useSyncExternalStore } from "react";
import type { Terminal } from "@xterm/xterm";
import type { FitAddon } from "@xterm/addon-fit";
import { errorText, invoke, listen, type UnlistenFn } from "../bridge";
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

export const kFitAfterShowMs = 30;
export const kFitAfterStartMs = 60;

const sessions = new Map<string, TerminalSession>();
let binding: TerminalAppBinding | null = null;
let version = 0;
const subscribers = new Set<() => void>();

export function notifyChanged(): void {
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

export function sendInput(terminalId: string, text: string): void {
  const data = bytesToBase64(new TextEncoder().encode(text));
  invoke("write_ssh_terminal", { id: terminalId, data }).catch((reason) => {
    binding?.setProfileError(profileOf(terminalId), errorText(reason));
  });
}

// The App callbacks bound last, for the operations that start terminals.
export function currentTerminalApp(): TerminalAppBinding | null {
  return binding;
}

export function addSession(terminalId: string, session: TerminalSession): void {
  sessions.set(terminalId, session);
  const held = heldOutput.get(terminalId);
  if (held) {
    heldOutput.delete(terminalId);
    // Output came for it: its shell runs, whatever this page missed of its
    // status (it was started by the page before a reload, say).
    if (!session.busy && !session.connected) {
      session.connected = true;
      session.status = T.connected;
    }
    held.forEach((output) => writeHeld(session, output));
  }
  notifyChanged();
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

export function writeLine(session: TerminalSession, line: string): void {
  session.term.write(`\r\n${line}\r\n`);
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
    notifyChanged();
  }
  try {
    await invoke("stop_ssh_terminal", { id: terminalId });
    if (session) {
      session.connected = false;
      session.status = T.disconnected;
      notifyChanged();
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
    notifyChanged();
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

// Output of a terminal this page has no widget for (one started before a
// reload, or while the window showed another page), until a widget is made
// for it: the events stay unhandled, so the terminal stays held at its
// bound, as behind a page that is slow, instead of printing without end
// into nothing. Bounded by that bound (1 MiB and one read per terminal).
interface HeldOutput {
  data: string;
  handled: () => void;
}
const heldOutput = new Map<string, HeldOutput[]>();

function writeHeld(session: TerminalSession, output: HeldOutput): void {
  session.term.write(base64ToBytes(output.data), output.handled);
}

// Resolves once the widget has parsed the bytes. The native side waits for
// that before it reads more of the terminal's output, so the widget never
// has more than a moment's work queued however fast the shell prints, and
// the page stays responsive. Without a widget for the terminal the event
// waits for one (see heldOutput).
export function handleTerminalOutput(payload: OutputPayload): Promise<void> | undefined {
  if (!payload || typeof payload.id !== "string") return undefined;
  const session = sessions.get(payload.id);
  const data = payload.data ?? "";
  return new Promise((handled) => {
    const output = { data, handled };
    if (session) {
      writeHeld(session, output);
      return;
    }
    const held = heldOutput.get(payload.id);
    if (held) held.push(output);
    else heldOutput.set(payload.id, [output]);
  });
}

// A terminal that has ended, or that a new start replaces, waits for
// nothing: what it left for a widget that was never made is dropped.
export function dropHeldOutput(terminalId: string): void {
  const held = heldOutput.get(terminalId);
  if (!held) return;
  heldOutput.delete(terminalId);
  held.forEach((output) => output.handled());
}

export function handleTerminalStatus(payload: StatusPayload): void {
  if (!payload || typeof payload.id !== "string") return;
  const text = payload.message || payload.status;
  if (payload.status === "closed" || payload.status === "error") dropHeldOutput(payload.id);
  const session = sessions.get(payload.id);
  if (session) {
    session.status = text;
    session.busy = payload.status === "connecting";
    session.connected = payload.status === "connected";
    notifyChanged();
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
    // The handler's promise tells the native side when the output is taken.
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
