// The panels of one team: its catalog (install / uninstall), its members
// and, for the owner, its invite codes.
import { useState } from "react";
import { Check, Copy, Download, Plus, RefreshCw, Trash2, X } from "lucide-react";
import { teamSpaceLocal, type InstalledItem } from "../teamSpace/local";
import {
  errorMessage,
  installCatalogVersion,
  installedKey,
  installedKeys,
  inviteStatus,
  kindWord,
  teamsApi,
  type CatalogVersion,
  type Invite,
  type Member,
  type NewInvite,
  type Team,
} from "../teamSpace/teams";
import { useLoaded } from "../teamSpace/useLoaded";

const localDate = (text: string) => new Date(text).toLocaleDateString();
const localDateTime = (text: string) => new Date(text).toLocaleString();

export function TeamCatalogPanel({ team }: { team: Team }) {
  const loaded = useLoaded(
    async () => {
      const [catalog, local] = await Promise.all([teamsApi.listCatalog(team.id), teamSpaceLocal.listInstalled(team.id)]);
      return { items: catalog, installed: Array.isArray(local) ? local : [] };
    },
    { items: [] as CatalogVersion[], installed: [] as InstalledItem[] },
    team.id,
  );
  const { loading, error, reload: load } = loaded;
  const { items, installed } = loaded.data;
  const [running, setRunning] = useState<string | null>(null);

  async function act(v: CatalogVersion, isInstalled: boolean): Promise<void> {
    setRunning(String(v.catalog_id));
    try {
      if (isInstalled) {
        try {
          await teamSpaceLocal.uninstallLocal({ team_id: team.id, kind: v.kind, item_id: v.item_id, version: v.version });
        } catch (reason) {
          window.alert(errorMessage(reason));
          return;
        }
      } else {
        try {
          await installCatalogVersion(team.id, v);
        } catch (reason) {
          window.alert(`安装失败: ${errorMessage(reason)}`);
          return;
        }
      }
      await load();
    } finally {
      setRunning(null);
    }
  }

  const keys = installedKeys(installed);
  return (
    <div className="ts-panel">
      <div className="ts-panel-head">
        <span>共 {loading ? "…" : items.length} 个版本</span>
        <button type="button" className="btn btn-secondary btn-small" onClick={() => void load()}>
          <RefreshCw size={14} aria-hidden />
          刷新
        </button>
      </div>
      {error ? <div className="ts-error">⚠ {error}</div>
      : !loading && items.length === 0 ? <div className="muted">这个团队还没发布任何内容。Round 8 上线后会接通发布到团队的入口。</div>
      : items.map((v) => {
          const isInstalled = keys.has(installedKey(v.kind, v.item_id, v.version));
          const busy = running === String(v.catalog_id);
          return (
            <div key={v.catalog_id} className="ts-row" data-testid="catalog-row">
              <div className="ts-row-text">
                <span>
                  <span className="ts-chip lead">{kindWord(v.kind)}</span>
                  <span className="mono">{v.item_id}</span>
                  <span className="ts-chip">v{v.version}</span>
                  {isInstalled && <span className="ts-chip ok"><Check size={11} aria-hidden /> 已安装</span>}
                </span>
                <span className="muted">{v.display_name}</span>
                {v.description && <span className="muted">{v.description}</span>}
              </div>
              {isInstalled ? (
                <button type="button" className="btn btn-secondary btn-small" disabled={busy} onClick={() => void act(v, true)}>
                  {busy ? "处理中…" : "卸载"}
                </button>
              ) : (
                <button type="button" className="btn btn-primary btn-small" disabled={busy} onClick={() => void act(v, false)}>
                  <Download size={14} aria-hidden />
                  {busy ? "安装中…" : "安装"}
                </button>
              )}
            </div>
          );
        })}
    </div>
  );
}

export function TeamMembersPanel({ team }: { team: Team }) {
  const { data: members, loading, error, reload: load } = useLoaded(() => teamsApi.listMembers(team.id), [] as Member[], team.id);
  const owner = team.role === "owner";

  async function kick(m: Member): Promise<void> {
    const name = m.display_name || `账户 #${m.account_id}`;
    if (!window.confirm(`将 ${name} 移出团队？`)) return;
    try {
      await teamsApi.kickMember(team.id, m.account_id);
      await load();
    } catch (reason) {
      window.alert(errorMessage(reason));
    }
  }

  return (
    <div className="ts-panel">
      <div className="ts-panel-head">
        <span>共 {loading ? "…" : members.length} 人</span>
      </div>
      {error && <div className="ts-error">{error}</div>}
      {members.map((m) => (
        <div key={m.account_id} className="ts-row" data-testid="member-row">
          <div className="ts-row-text">
            <span>{m.display_name || `账户 #${m.account_id}`}</span>
            <span className="muted">#{m.account_id} · 加入于 {localDate(m.joined_at)}</span>
          </div>
          <span className="ts-chip">{m.role === "owner" ? "拥有者" : "成员"}</span>
          {owner && m.role !== "owner" && (
            <button type="button" className="btn btn-danger btn-small" onClick={() => void kick(m)}>
              移出
            </button>
          )}
        </div>
      ))}
    </div>
  );
}

export function TeamInvitesPanel({ team }: { team: Team }) {
  const { data: invites, loading, error, reload: load } = useLoaded(() => teamsApi.listInvites(team.id), [] as Invite[], team.id);
  const [minting, setMinting] = useState(false);
  const [fresh, setFresh] = useState<NewInvite | null>(null);

  async function mint(): Promise<void> {
    setMinting(true);
    try {
      setFresh(await teamsApi.mintInvite(team.id));
      await load();
    } catch (reason) {
      window.alert(errorMessage(reason));
    } finally {
      setMinting(false);
    }
  }

  async function copy(code: string): Promise<void> {
    try {
      await navigator.clipboard.writeText(code);
      window.alert("已复制");
    } catch {
      window.alert("复制失败，请手动选中");
    }
  }

  async function revoke(invite: Invite): Promise<void> {
    if (!window.confirm("撤销此邀请码？")) return;
    try {
      await teamsApi.revokeInvite(team.id, invite.invite_id);
      await load();
    } catch (reason) {
      window.alert(errorMessage(reason));
    }
  }

  return (
    <div className="ts-panel">
      <div className="ts-panel-head">
        <span>已签发 {loading ? "…" : invites.length} 个邀请码</span>
        <button type="button" className="btn btn-primary btn-small" disabled={minting} onClick={() => void mint()}>
          <Plus size={14} aria-hidden />
          {minting ? "生成中…" : "生成新邀请码"}
        </button>
      </div>
      {fresh && (
        <div className="ts-new-invite" data-testid="new-invite">
          <div className="ts-new-invite-head">
            <strong>新邀请码（仅此一次，请立即复制）</strong>
            <button type="button" className="icon-btn" aria-label="关闭" title="关闭" onClick={() => setFresh(null)}>
              <X size={14} aria-hidden />
            </button>
          </div>
          <div className="ts-new-invite-code">
            <span className="mono">{fresh.code}</span>
            <button type="button" className="btn btn-secondary btn-small" onClick={() => void copy(fresh.code)}>
              <Copy size={14} aria-hidden /> 复制
            </button>
          </div>
          <span className="muted">
            过期：{localDateTime(fresh.expires_at)} · 最多 {fresh.max_uses} 次
          </span>
        </div>
      )}
      {error && <div className="ts-error">{error}</div>}
      {invites.map((invite) => (
        <div key={invite.invite_id} className="ts-row" data-testid="invite-row">
          <div className="ts-row-text">
            <span className="mono">{invite.code_hint}…</span>
            <span className="muted">
              使用 {invite.used_count}/{invite.max_uses} · 过期 {localDateTime(invite.expires_at)}
            </span>
          </div>
          <span className="ts-chip">{inviteStatus(invite)}</span>
          {!invite.revoked_at && (
            <button type="button" className="btn btn-danger btn-small" aria-label="撤销" title="撤销" onClick={() => void revoke(invite)}>
              <Trash2 size={14} aria-hidden />
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
