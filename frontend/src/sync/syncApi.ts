// Client of the web product's sync API over the native commands
// sync_api_request / secret_*. The access token lives only in this module's
// memory; the refresh token only in the credential store.
import { invoke } from "../bridge";
import { listen } from "../bridge";
import { STORAGE_KEYS, readKey, removeKey, writeKey } from "../state/storage";
import { SYNC_REFRESH_TOKEN_KEY } from "../state/secrets";

export class SyncAuthError extends Error {
  status: number;
  body: unknown;
  constructor(message: string, status: number, body: unknown) {
    super(message);
    this.name = "SyncAuthError";
    this.status = status;
    this.body = body;
  }
}

export interface SyncAccount {
  display_name?: string | null;
  email?: string | null;
  external_sub: string;
  subject_source?: string | null;
  org_id?: string | number | null;
  [key: string]: unknown;
}

export interface StoredSignIn {
  account: SyncAccount;
  refresh_token: string;
}

// A clear copy of the refresh token that earlier versions kept; migrated
// into the credential store on first read and removed.
export const REFRESH_TOKEN_FALLBACK_KEY = "orvane_dev.sync_refresh_token_fallback";

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

// The invite code of a redeem path never reaches the log.
export function redactPath(path: string): string {
  return path.replace(/(\/v1\/invites\/)[^/?#]*(\/redeem)/g, "$1<redacted>$2");
}

function redactDetail(detail: unknown): unknown {
  if (typeof detail === "string") return redactPath(detail);
  if (isObject(detail) && typeof detail.path === "string") return { ...detail, path: redactPath(detail.path) };
  return detail;
}

export function logAuthEvent(event: string, detail: unknown): void {
  const safe = redactDetail(detail);
  let message: string;
  if (typeof safe === "string") message = safe;
  else {
    try {
      message = JSON.stringify(safe) ?? String(safe);
    } catch {
      message = String(safe);
    }
  }
  invoke("write_desktop_log", { kind: `auth-${event}`, message }).catch(() => {});
}

const reasonText = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

interface SyncApiResponse {
  status: number;
  body: unknown;
}

export async function syncFetch(
  method: string,
  path: string,
  body?: unknown,
  token?: string | null,
  headers?: Record<string, string> | null,
): Promise<unknown> {
  const fullPath = path.startsWith("/") ? path : `/${path}`;
  let reply: SyncApiResponse;
  try {
    reply = await invoke<SyncApiResponse>("sync_api_request", {
      method,
      path: fullPath,
      body: body === undefined ? null : body,
      accessToken: token ?? null,
      headers: headers ?? null,
    });
  } catch (reason) {
    // The native text may carry the URL; an invite code in it is hidden too.
    const error = redactPath(reasonText(reason));
    logAuthEvent("fetch-network-fail", { method, path: fullPath, error });
    throw new SyncAuthError(`无法连接 sync server: ${error}`, 0, { path: fullPath, error });
  }
  const status = Number(reply?.status);
  const replyBody = reply?.body ?? null;
  if (!(status >= 200 && status <= 299)) {
    const detail = isObject(replyBody) && "detail" in replyBody ? replyBody.detail : replyBody;
    const message = typeof detail === "string" ? detail : `sync server returned ${status}`;
    logAuthEvent("fetch-http-fail", { method, path: fullPath, status, body: replyBody });
    throw new SyncAuthError(message, status, replyBody);
  }
  logAuthEvent("fetch-ok", { method, path: fullPath, status });
  return replyBody;
}

// ---- access-token slot (memory only) ----

let accessSlot: { access_token: string; access_expires_at: string } | null = null;

export function setAccessToken(token: string, expiresAt: string): void {
  accessSlot = { access_token: token, access_expires_at: expiresAt };
}

export function getAccessToken(): string | null {
  if (!accessSlot) return null;
  try {
    const expiry = new Date(accessSlot.access_expires_at).getTime();
    // An unparsable expiry never counts as expired.
    if (!Number.isNaN(expiry) && expiry <= Date.now()) {
      accessSlot = null;
      return null;
    }
  } catch {
    accessSlot = null;
    return null;
  }
  return accessSlot.access_token;
}

function clearAccessToken(): void {
  accessSlot = null;
}

// ---- secret store ----

async function secretGet(key: string): Promise<string | null> {
  try {
    const value = await invoke<string | null>("secret_get", { key });
    if (typeof value === "string" && value !== "") {
      logAuthEvent("secret-get-keychain", { key });
      return value;
    }
    return null;
  } catch (reason) {
    logAuthEvent("secret-get-keychain-fail", { key, error: reasonText(reason) });
    return null;
  }
}

async function secretSet(key: string, value: string): Promise<boolean> {
  try {
    await invoke("secret_set", { key, value });
    logAuthEvent("secret-set-keychain", { key });
    return true;
  } catch (reason) {
    logAuthEvent("secret-set-keychain-fail", { key, error: reasonText(reason) });
    return false;
  }
}

async function secretDel(key: string): Promise<void> {
  try {
    await invoke("secret_del", { key });
    logAuthEvent("secret-del-keychain", { key });
  } catch (reason) {
    logAuthEvent("secret-del-keychain-fail", { key, error: reasonText(reason) });
  }
}

// ---- stored sign-in ----

export function readStoredAccount(): SyncAccount | null {
  const text = readKey(STORAGE_KEYS.syncAccount);
  if (text === null) return null;
  try {
    const parsed = JSON.parse(text);
    return isObject(parsed) && isObject(parsed.account) ? (parsed.account as SyncAccount) : null;
  } catch {
    return null;
  }
}

export async function loadAccount(): Promise<StoredSignIn | null> {
  const account = readStoredAccount();
  if (!account) return null;
  let token = await secretGet(SYNC_REFRESH_TOKEN_KEY);
  if (!token) {
    const fallback = readKey(REFRESH_TOKEN_FALLBACK_KEY);
    if (fallback) {
      token = fallback;
      await secretSet(SYNC_REFRESH_TOKEN_KEY, fallback);
      removeKey(REFRESH_TOKEN_FALLBACK_KEY);
    }
  }
  if (!token) return null;
  return { account, refresh_token: token };
}

export async function persistAccount(signIn: StoredSignIn): Promise<void> {
  await secretSet(SYNC_REFRESH_TOKEN_KEY, signIn.refresh_token);
  writeKey(STORAGE_KEYS.syncAccount, JSON.stringify({ account: signIn.account }));
}

export async function clearAccount(): Promise<void> {
  clearAccessToken();
  await secretDel(SYNC_REFRESH_TOKEN_KEY);
  removeKey(STORAGE_KEYS.syncAccount);
}

// ---- auth requests ----

export const syncAuth = {
  start(deviceLabel: string): Promise<{ authorize_url: string }> {
    const query = new URLSearchParams({ device_label: deviceLabel || "desktop" }).toString();
    return syncFetch("GET", `/auth/start?${query}`) as Promise<{ authorize_url: string }>;
  },
  exchange(ticket: string): Promise<StoredSignIn & { access_token: string; access_expires_at: string }> {
    return syncFetch("POST", "/auth/exchange", { ticket }) as Promise<StoredSignIn & { access_token: string; access_expires_at: string }>;
  },
  refresh(refreshToken: string): Promise<{ access_token: string; access_expires_at: string }> {
    return syncFetch("POST", "/auth/refresh", { refresh_token: refreshToken }) as Promise<{ access_token: string; access_expires_at: string }>;
  },
};

export async function refreshAccessIfNeeded(): Promise<string | null> {
  const current = getAccessToken();
  if (current) return current;
  const stored = await loadAccount();
  if (!stored) return null;
  try {
    const reply = await syncAuth.refresh(stored.refresh_token);
    setAccessToken(reply.access_token, reply.access_expires_at);
    return reply.access_token;
  } catch (reason) {
    if (reason instanceof SyncAuthError && reason.status === 401) await clearAccount();
    return null;
  }
}

export async function authedFetch(method: string, path: string, body?: unknown, headers?: Record<string, string> | null): Promise<unknown> {
  const token = await refreshAccessIfNeeded();
  if (!token) throw new SyncAuthError("未登录 kestrin 账号", 401, null);
  try {
    return await syncFetch(method, path, body, token, headers);
  } catch (first) {
    if (!(first instanceof SyncAuthError) || first.status !== 401) throw first;
    clearAccessToken();
    const renewed = await refreshAccessIfNeeded();
    if (!renewed) throw first;
    return syncFetch(method, path, body, renewed, headers);
  }
}

// ---- device label and deep links ----

export function defaultDeviceLabel(): string {
  const platform = typeof navigator !== "undefined" ? navigator.platform : "";
  return `orvane-dev · ${platform ? platform : "desktop"}`;
}

export function parseDeepLinkUrl(text: string): { ticket: string } | null {
  if (!text) return null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  if (url.protocol !== "orvane-dev:") return null;
  const ticket = (url.searchParams.get("ticket") ?? "").trim();
  return ticket ? { ticket } : null;
}

export function subscribeDeepLink(callback: (link: { ticket: string }) => void): () => Promise<void> {
  const pending = listen<unknown>("orvane-dev-deep-link", (event) => {
    const urls = Array.isArray(event.payload) ? event.payload : [];
    for (const url of urls) {
      const parsed = typeof url === "string" ? parseDeepLinkUrl(url) : null;
      if (parsed) {
        callback(parsed);
        return;
      }
    }
  });
  return async () => {
    try {
      (await pending)();
    } catch {
      // stopping a listener that never started is fine
    }
  };
}

// The text shown for a failed call of this client.
export function syncErrorText(reason: unknown): string {
  if (reason instanceof SyncAuthError) return `${reason.message} (HTTP ${reason.status})`;
  if (reason instanceof Error) return reason.message;
  return String(reason);
}
