// Personal assets: the sync API requests and the synchronisation between the
// local team space and the account — a pull since the stored cursor and
// revision-guarded pushes that report conflicts instead of overwriting.
import { STORAGE_KEYS, readKey, writeKey } from "../state/storage";
import { SyncAuthError, authedFetch } from "../sync/syncApi";
import { base64ToBytes, bytesToBase64 } from "../terminal/base64";
import { teamSpaceLocal } from "./local";

export interface ConflictInfo {
  detail?: string;
  server_rev: number;
  server_sha256: string;
  server_updated_at: string;
  server_deleted_at: string | null;
}

export type PushOutcome =
  | { kind: "ok"; rev: number }
  | { kind: "no-auth" }
  | { kind: "conflict"; server: ConflictInfo }
  | { kind: "error"; message: string };

export type PullOutcome = { kind: "ok"; applied: number; deletedLocally: number } | { kind: "no-auth" } | { kind: "error"; message: string };

interface ChangeList {
  items?: { kind: string; item_id: string; rev: number; deleted_at?: string | null }[];
  next_cursor?: number | null;
}

interface PersonalAsset { kind: string; item_id: string; content_b64: string; rev: number }

const assetPath = (kind: string, id: string) => `/v1/personal-assets/${kind}/${encodeURIComponent(id)}`;

export const teamSpaceApi = {
  listPersonalAssets: (since = 0) => authedFetch("GET", `/v1/personal-assets?since=${since}`) as Promise<ChangeList>,
  getPersonalAsset: (kind: string, id: string) => authedFetch("GET", assetPath(kind, id)) as Promise<PersonalAsset>,
  putPersonalAsset: (kind: string, id: string, body: Record<string, unknown>) => authedFetch("PUT", assetPath(kind, id), body) as Promise<{ rev: number }>,
  deletePersonalAsset: (kind: string, id: string, rev: number) => authedFetch("DELETE", assetPath(kind, id), undefined, { "If-Match": String(rev) }),
};

// ---- cursor and revision table ----

export function readCursor(): number {
  const n = Number(readKey(STORAGE_KEYS.teamSpaceCursor));
  const text = readKey(STORAGE_KEYS.teamSpaceCursor);
  if (text === null || text.trim() === "" || !Number.isFinite(n) || n < 0) return 0;
  return n;
}

function writeCursor(cursor: number): void {
  writeKey(STORAGE_KEYS.teamSpaceCursor, String(cursor));
}

function raiseCursor(rev: number): void {
  writeCursor(Math.max(readCursor(), rev));
}

export function readRevTable(): Record<string, number> {
  const text = readKey(STORAGE_KEYS.teamSpaceRevTable);
  if (text === null) return {};
  try {
    const parsed = JSON.parse(text);
    return parsed && typeof parsed === "object" && !Array.isArray(parsed) ? parsed : {};
  } catch {
    return {};
  }
}

const itemKey = (kind: string, id: string) => `${kind}/${id}`;

function setRev(kind: string, id: string, rev: number | undefined): void {
  const table = readRevTable();
  if (rev === undefined) delete table[itemKey(kind, id)];
  else table[itemKey(kind, id)] = rev;
  writeKey(STORAGE_KEYS.teamSpaceRevTable, JSON.stringify(table));
}

// ---- content ----

const encoder = new TextEncoder();
const utf8Base64 = (text: string) => bytesToBase64(encoder.encode(text));
const manifestText = (manifest: unknown) => JSON.stringify(manifest, null, 2);
const messageOf = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

async function applyAsset(asset: PersonalAsset): Promise<void> {
  const text = new TextDecoder().decode(base64ToBytes(asset.content_b64));
  if (asset.kind === "skill") {
    try {
      await teamSpaceLocal.putSkill({ id: asset.item_id, body: text, expected_mtime: 0 });
    } catch {
      const local = await teamSpaceLocal.getSkill(asset.item_id);
      await teamSpaceLocal.putSkill({ id: asset.item_id, body: text, expected_mtime: local.mtime });
    }
    return;
  }
  const manifest = JSON.parse(text);
  try {
    await teamSpaceLocal.putTool({ id: asset.item_id, manifest, expected_mtime: 0 });
  } catch {
    const local = await teamSpaceLocal.getTool(asset.item_id);
    await teamSpaceLocal.putTool({ id: asset.item_id, manifest, expected_mtime: local.mtime });
  }
}

export async function pullPersonalAssets(): Promise<PullOutcome> {
  const start = readCursor();
  let list: ChangeList;
  try {
    list = await teamSpaceApi.listPersonalAssets(start);
  } catch (reason) {
    if (reason instanceof SyncAuthError && reason.status === 401) return { kind: "no-auth" };
    return { kind: "error", message: messageOf(reason) };
  }
  let cursor = start;
  let applied = 0;
  let deletedLocally = 0;
  for (const change of Array.isArray(list?.items) ? list.items : []) {
    cursor = Math.max(cursor, Number(change.rev) || 0);
    if (change.deleted_at) {
      try {
        await teamSpaceLocal.deleteLocal(change.kind, change.item_id);
        deletedLocally += 1;
      } catch {
        // no local copy: nothing to move into the trash
      }
      setRev(change.kind, change.item_id, undefined);
      continue;
    }
    try {
      const asset = await teamSpaceApi.getPersonalAsset(change.kind, change.item_id);
      await applyAsset(asset);
      setRev(change.kind, change.item_id, asset.rev);
      applied += 1;
    } catch (reason) {
      console.warn("[teamSpace] failed to apply remote item", change.kind, change.item_id, messageOf(reason));
    }
  }
  if (typeof list?.next_cursor === "number") cursor = Math.max(cursor, list.next_cursor);
  writeCursor(cursor);
  return { kind: "ok", applied, deletedLocally };
}

const placeholderConflict = (): ConflictInfo => ({ detail: "冲突", server_rev: 0, server_sha256: "", server_updated_at: "", server_deleted_at: null });

function conflictDetail(reason: SyncAuthError): ConflictInfo | null {
  const body = reason.body as { detail?: unknown } | null;
  const detail = body && typeof body === "object" ? body.detail : undefined;
  return detail && typeof detail === "object" && !Array.isArray(detail) ? (detail as ConflictInfo) : null;
}

export async function pushPersonalAsset(kind: string, id: string, manifest: Record<string, unknown> = {}): Promise<PushOutcome> {
  let content: string;
  let manifestJson: unknown = manifest;
  if (kind === "skill") {
    content = (await teamSpaceLocal.getSkill(id)).body;
  } else {
    const tool = await teamSpaceLocal.getTool(id);
    content = manifestText(tool.manifest);
    if (Object.keys(manifest ?? {}).length === 0) manifestJson = tool.manifest;
  }
  const body: Record<string, unknown> = { content_b64: utf8Base64(content), manifest_json: manifestJson };
  const known = readRevTable()[itemKey(kind, id)];
  if (known !== undefined) body.rev = known;
  try {
    const reply = await teamSpaceApi.putPersonalAsset(kind, id, body);
    const rev = Number(reply?.rev);
    setRev(kind, id, rev);
    raiseCursor(rev);
    return { kind: "ok", rev };
  } catch (reason) {
    if (reason instanceof SyncAuthError) {
      if (reason.status === 401) return { kind: "no-auth" };
      if (reason.status === 409) return { kind: "conflict", server: conflictDetail(reason) ?? placeholderConflict() };
    }
    return { kind: "error", message: messageOf(reason) };
  }
}

export async function pushPersonalDelete(kind: string, id: string): Promise<PushOutcome> {
  const known = readRevTable()[itemKey(kind, id)];
  if (known === undefined) return { kind: "ok", rev: 0 };
  try {
    await teamSpaceApi.deletePersonalAsset(kind, id, known);
    setRev(kind, id, undefined);
    return { kind: "ok", rev: known + 1 };
  } catch (reason) {
    if (reason instanceof SyncAuthError) {
      if (reason.status === 401) return { kind: "no-auth" };
      const server = reason.status === 409 ? conflictDetail(reason) : null;
      if (server) return { kind: "conflict", server };
    }
    return { kind: "error", message: messageOf(reason) };
  }
}

export async function forcePushPersonalAsset(kind: string, id: string, serverRev: number, manifest: Record<string, unknown> = {}): Promise<PushOutcome> {
  setRev(kind, id, serverRev);
  return pushPersonalAsset(kind, id, manifest);
}

// The team-space setting "push after every connect" (on unless "0").
export { getPushOnConnect } from "../state/storage";
export function setPushOnConnect(on: boolean): void {
  writeKey(STORAGE_KEYS.pushOnConnect, on ? "1" : "0");
}
