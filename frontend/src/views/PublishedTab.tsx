// The team space's "我发布的" tab: the versions the user published to teams,
// each deletable from its team's catalog.
import { useState } from "react";
import { RefreshCw, Trash2 } from "lucide-react";
import { errorMessage, kindWord, teamsApi, type PublishedVersion } from "../teamSpace/teams";
import { useLoaded } from "../teamSpace/useLoaded";

export function PublishedTab() {
  const loaded = useLoaded(
    async () => {
      const [published, teams] = await Promise.all([teamsApi.publishedByMe(), teamsApi.listMyTeams()]);
      return { items: published, teamNames: new Map(teams.map((t) => [t.id, t.name])) };
    },
    { items: [] as PublishedVersion[], teamNames: new Map<number, string>() },
    null,
  );
  const { loading, error, reload: load } = loaded;
  const { items, teamNames } = loaded.data;
  const [deleting, setDeleting] = useState<string | null>(null);

  async function remove(v: PublishedVersion): Promise<void> {
    if (!window.confirm(`确定从团队删除 ${kindWord(v.kind)} ${v.item_id} v${v.version}？`)) return;
    setDeleting(String(v.catalog_id));
    try {
      await teamsApi.deleteCatalogVersion(v.team_id, v.item_id, v.version);
      await load();
    } catch (reason) {
      window.alert(errorMessage(reason));
    } finally {
      setDeleting(null);
    }
  }

  return (
    <div className="ts-panel">
      <div className="ts-panel-head">
        <span>共 {loading ? "…" : items.length} 个版本</span>
        <button type="button" className="btn btn-secondary btn-small" onClick={() => void load()}>
          <RefreshCw size={14} aria-hidden />
          刷新
        </button>
      </div>
      {error && <div className="ts-error">{error}</div>}
      {!loading && !error && items.length === 0 && <div className="muted">你还没有发布过任何条目。Round 8 上线后，从「我的本地」即可发布。</div>}
      {items.map((v) => {
        const busy = deleting === String(v.catalog_id);
        return (
          <div key={v.catalog_id} className="ts-row" data-testid="published-row">
            <div className="ts-row-text">
              <span>
                <span className="ts-chip lead">{kindWord(v.kind)}</span>
                <span className="mono">{v.item_id}</span>
                <span className="ts-chip">v{v.version}</span>
                → {teamNames.get(v.team_id) ?? `团队 #${v.team_id}`}
              </span>
              <span className="muted">{v.display_name}</span>
              {v.description && <span className="muted">{v.description}</span>}
              <span className="muted">
                发布于 {new Date(v.created_at).toLocaleString()} · {(v.content_size / 1024).toFixed(1)} KB
              </span>
            </div>
            <button type="button" className="btn btn-danger btn-small" disabled={busy} onClick={() => void remove(v)}>
              <Trash2 size={14} aria-hidden />
              {busy ? "删除中…" : "删除版本"}
            </button>
          </div>
        );
      })}
    </div>
  );
}
