// The page's client of the desktop command bridge.
//
// The native host injects `window.__ORVANE__` into the program's own pages
// before any script runs:
//   invoke(cmd, args)        → Promise of the command's JSON result; rejects
//                              with the command's error text (a string)
//   listen(event, handler)   → Promise of an unsubscribe function; handler
//                              receives { event, payload }, and may return a
//                              promise: the event counts as handled once it
//                              settles (a terminal's output waits for that)
//   Channel                  → a per-call progress channel passed as an
//                              argument; its onmessage receives each record
// Everything in the front end goes through this module, so the rest of the
// code never touches the injected object directly.

export type UnlistenFn = () => void;

export interface BridgeEvent<T> {
  event: string;
  payload: T;
}

export interface BridgeChannel<T> {
  onmessage: (message: T) => void;
}

interface InjectedBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: BridgeEvent<unknown>) => unknown): Promise<UnlistenFn>;
  Channel: new (onmessage?: (message: unknown) => void) => BridgeChannel<unknown>;
}

declare global {
  interface Window {
    __ORVANE__?: InjectedBridge;
  }
}

const kBridgeMissing = "desktop bridge unavailable";

function bridge(): InjectedBridge | undefined {
  return typeof window === "undefined" ? undefined : window.__ORVANE__;
}

// Calls a command with its camel-case named arguments (an empty object for
// none). Resolves with the JSON result, null for commands that return nothing.
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = bridge();
  if (!b) throw kBridgeMissing;
  return (await b.invoke(cmd, args)) as T;
}

// Subscribes to an app-wide event; the returned function unsubscribes. A
// handler that returns a promise holds the event's producer (when it paces
// itself) until the promise settles.
export async function listen<T = unknown>(event: string, handler: (event: BridgeEvent<T>) => unknown): Promise<UnlistenFn> {
  const b = bridge();
  if (!b) throw kBridgeMissing;
  return b.listen(event, handler as (event: BridgeEvent<unknown>) => unknown);
}

// A progress channel for one command call; pass it as an argument.
export function createChannel<T>(onmessage: (message: T) => void): BridgeChannel<T> {
  const b = bridge();
  if (!b) throw kBridgeMissing;
  return new b.Channel(onmessage as (message: unknown) => void) as BridgeChannel<T>;
}

// The text shown for a failed call: an error object's message, else the
// rejection value as a string (commands reject with their error text).
export function errorText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

// ---- Framework plugins (dialogs, opener, updater, process) ----

export interface MessageDialogOptions {
  message: string;
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

// Shows a message dialog; resolves with the label of the button pressed
// (closing the dialog answers the cancel label when there is one).
export function dialogMessage(options: MessageDialogOptions): Promise<string> {
  return invoke<string>("plugin:dialog|message", { ...options });
}

export interface FileDialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  multiple?: boolean;
  defaultPath?: string;
  filters?: FileDialogFilter[];
}

// A path, a list of paths when `multiple`, or null when cancelled.
export function dialogOpen(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { ...options });
}

export function dialogSave(options: { title?: string; defaultPath?: string; filters?: FileDialogFilter[] } = {}): Promise<string | null> {
  return invoke<string | null>("plugin:dialog|save", { ...options });
}

// Opens an http, https, mailto or tel address with the desktop's handler.
export function openUrl(url: string): Promise<void> {
  return invoke<void>("plugin:opener|open_url", { url });
}

export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson?: unknown;
}

export type UpdateDownloadEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

// Null when there is no newer version.
export function updaterCheck(timeoutMs = 15000): Promise<UpdateHandle | null> {
  return invoke<UpdateHandle | null>("plugin:updater|check", { timeout: timeoutMs });
}

export function updaterDownload(rid: number, onEvent: (event: UpdateDownloadEvent) => void): Promise<void> {
  return invoke<void>("plugin:updater|download", { rid, onEvent: createChannel(onEvent) });
}

export function updaterInstall(rid: number): Promise<void> {
  return invoke<void>("plugin:updater|install", { rid });
}

// Releases an update handle.
export function updaterClose(rid: number): Promise<void> {
  return invoke<void>("plugin:resources|close", { rid });
}

export function processRestart(): Promise<void> {
  return invoke<void>("plugin:process|restart", {});
}

export function processExit(code = 0): Promise<void> {
  return invoke<void>("plugin:process|exit", { code });
}
