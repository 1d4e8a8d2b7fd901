// Team requests of the sync API, the hash-checked catalog download and the
// small pure rules of the team tabs (installed keys, invite status).
import { invoke } from "../bridge";
import { authedFetch, refreshAccessIfNeeded } from "../sync/syncApi";
import { teamSpaceLocal, type InstalledItem } from "./local";

export interface Team { id: number; name: string; role: string }
export interface Member { account_id: number | string; display_name?: string | null; role: string; joined_at: string }
export interface Invite { invite_id: number | string; code_hint: string; used_count: number; max_uses: number; expires_at: string; revoked_at?: string | null }
export interface NewInvite { code: string; expires_at: string; max_uses: number }
export interface CatalogVersion { catalog_id: number | string; kind: string; item_id: string; version: string; display_name: string; description?: string | null }
export interface PublishedVersion extends CatalogVersion { team_id: number; created_at: string; content_size: number }

const enc = encodeURIComponent;
const team = (id: number) => `/v1/teams/${id}`;
const catalogItem = (teamId: number, itemId: string, version: string) => `${team(teamId)}/catalog/${enc(itemId)}/v${enc(version)}`;
const listOf = <T>(key: string) => (reply: unknown): T[] => {
  const list = (reply as Record<string, unknown> | null)?.[key];
  return Array.isArray(list) ? (list as T[]) : [];
};

export const teamsApi = {
  listMyTeams: () => authedFetch("GET", "/v1/teams").then(listOf<Team>("teams")),
  createTeam: (name: string) => authedFetch("POST", "/v1/teams", { name }),
  disbandTeam: (teamId: number) => authedFetch("DELETE", team(teamId)),
  listMembers: (teamId: number) => authedFetch("GET", `${team(teamId)}/members`).then(listOf<Member>("members")),
  kickMember: (teamId: number, accountId: number | string) => authedFetch("DELETE", `${team(teamId)}/members/${accountId}`),
  mintInvite: (teamId: number, options: { ttl_seconds?: number; max_uses?: number } = {}) =>
    authedFetch("POST", `${team(teamId)}/invites`, { ttl_seconds: options.ttl_seconds ?? 86400, max_uses: options.max_uses ?? 1 }) as Promise<NewInvite>,
  listInvites: (teamId: number) => authedFetch("GET", `${team(teamId)}/invites`).then(listOf<Invite>("invites")),
  revokeInvite: (teamId: number, inviteId: number | string) => authedFetch("DELETE", `${team(teamId)}/invites/${inviteId}`),
  redeemInvite: (code: string) => authedFetch("POST", `/v1/invites/${enc(code)}/redeem`) as Promise<{ team_name: string }>,
  listCatalog: (teamId: number) => authedFetch("GET", `${team(teamId)}/catalog`).then(listOf<CatalogVersion>("items")),
  deleteCatalogVersion: (teamId: number, itemId: string, version: string) => authedFetch("DELETE", catalogItem(teamId, itemId, version)),
  publishedByMe: () => authedFetch("GET", "/v1/published-by-me").then(listOf<PublishedVersion>("items")),
};

interface SyncApiDownload { status: number; body_b64: string; headers: Record<string, string> }

export async function downloadCatalogBundle(teamId: number, itemId: string, version: string): Promise<{ bundle_b64: string; sha256: string }> {
  const token = await refreshAccessIfNeeded();
  if (!token) throw new Error("未登录团队账户");
  const reply = await invoke<SyncApiDownload>("sync_api_download", { method: "GET", path: catalogItem(teamId, itemId, version), accessToken: token });
  if (reply.status !== 200) throw new Error(`下载失败 (status ${reply.status})`);
  const sha256 = reply.headers?.["x-orvane-content-sha256"];
  if (!sha256) throw new Error("sync_server 没返回 X-Orvane-Content-SHA256");
  return { bundle_b64: reply.body_b64, sha256 };
}

export async function installCatalogVersion(teamId: number, v: CatalogVersion): Promise<void> {
  const bundle = await downloadCatalogBundle(teamId, v.item_id, v.version);
  await teamSpaceLocal.installTeamBundle({
    team_id: teamId,
    kind: v.kind,
    item_id: v.item_id,
    version: v.version,
    bundle_b64: bundle.bundle_b64,
    expected_sha256: bundle.sha256,
  });
}

export const installedKey = (kind: string, itemId: string, version: string) => `${kind}/${itemId}@${version}`;
export const installedKeys = (items: InstalledItem[]) => new Set(items.map((i) => installedKey(i.kind, i.item_id, i.version)));

export function inviteStatus(invite: Invite, now = Date.now()): string {
  if (invite.revoked_at) return "已撤销";
  if (new Date(invite.expires_at).getTime() < now) return "已过期";
  if (invite.used_count >= invite.max_uses) return "已用尽";
  return "有效";
}

export const kindWord = (kind: string) => (kind === "skill" ? "技能" : "工具");
export const errorMessage = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));
