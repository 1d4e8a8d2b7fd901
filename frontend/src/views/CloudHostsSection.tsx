// The settings section "cloud-hosts": the account's cloud SSH hosts, the push
// of local profiles the list lacks, and the import of a host.
// Props: sync (SyncModel), app (profiles, onShowContextMenu, onCopyText).
import { Check, ClipboardCopy, Plus, RefreshCw } from "lucide-react";
import type { AppModel } from "../appModel";
import { Spinner } from "../components/Spinner";
import { StatusLine } from "../components/StatusLine";
import { hostAddress, hostCardTitle, isHostLocal, pushCandidates, type CloudSshHost } from "../sync/cloudHosts";
import type { SyncModel } from "../sync/useSyncAccount";
import "./sync.css";

export function CloudHostsSection({ sync, app }: { sync: SyncModel; app: AppModel }) {
  const signedIn = sync.accountPhase === "logged-in";
  const busy = sync.syncHostsBusy;
  const count = pushCandidates(app.profiles, sync.syncHostsList).length;
  const list = sync.syncHostsList;

  const openMenu = (event: React.MouseEvent, host: CloudSshHost) => {
    const local = isHostLocal(host, app.profiles);
    const hasHost = Boolean(host.payload?.hostname);
    app.onShowContextMenu(event, hostCardTitle(host), [
      local
        ? { label: "已在本机", icon: <Check size={14} />, disabled: true, action: () => {} }
        : { label: "导入到连接列表", icon: <Plus size={14} />, action: () => sync.onImportSyncHost(host) },
      { label: "复制 SSH 地址", icon: <ClipboardCopy size={14} />, disabled: !hasHost, action: () => app.onCopyText(hostAddress(host), "SSH 地址") },
      { label: "刷新云端主机", icon: <RefreshCw size={14} />, disabled: busy, action: sync.onRefreshSyncHosts },
    ]);
  };

  return (
    <section className="settings-card sync-card sync-card-wide" data-section="cloud-hosts">
      <div className="sync-head">
        <div>
          <div className="settings-kicker">kestrin · sync_server</div>
          <h1 className="settings-title">云端 SSH 主机</h1>
        </div>
        <div className="settings-actions">
          <button
            type="button"
            className={`btn ${count > 0 ? "btn-primary" : "btn-secondary"}`}
            data-testid="push-hosts"
            disabled={busy || !signedIn || count === 0}
            title={count === 0 ? "本机所有 SSH 主机都已在云端" : `推送本机 ${count} 个未同步主机到云端`}
            onClick={sync.onPushSyncHosts}
          >
            {busy ? <Spinner size={14} /> : <Plus size={14} aria-hidden />}
            {count === 0 ? "推送本机 SSH" : `推送本机 SSH (${count})`}
          </button>
          <button type="button" className="btn btn-secondary" disabled={busy || !signedIn} onClick={sync.onRefreshSyncHosts}>
            {busy ? <Spinner size={14} /> : <RefreshCw size={14} aria-hidden />}
            刷新
          </button>
        </div>
      </div>
      <div className="settings-body">
        {!signedIn && <p className="settings-text">请先登录 kestrin 账号再查看云端 SSH 主机。</p>}
        {signedIn && <StatusLine className="muted" testId="hosts-status" text={sync.syncHostsStatus} />}
        {sync.syncHostsError && (
          <div className="sync-error" role="alert">
            <span className="sync-error-text">{sync.syncHostsError}</span>
          </div>
        )}
        {signedIn && list.length === 0 && !busy && (
          <p className="settings-text">云端暂无 SSH 主机。在已登录的 orvane-dev 上添加 SSH 配置后，刷新即可在这里看到。</p>
        )}
        {list.length > 0 && (
          <div className="cloud-host-grid">
            {list.map((host) => {
              const local = isHostLocal(host, app.profiles);
              const auth = host.payload?.auth_type;
              return (
                <div key={host.id} className="cloud-host-card" data-testid="cloud-host" onContextMenu={(e) => openMenu(e, host)}>
                  <strong className="ellipsis">{hostCardTitle(host)}</strong>
                  <span className="mono ellipsis">{hostAddress(host)}</span>
                  <span className="muted">
                    rev {host.rev}
                    {auth ? ` · ${auth === "key" ? "密钥" : "密码"}` : ""}
                  </span>
                  {local ? (
                    <button type="button" className="btn btn-secondary btn-small" disabled>
                      <Check size={14} aria-hidden />
                      已在本机
                    </button>
                  ) : (
                    <button type="button" className="btn btn-primary btn-small" onClick={() => sync.onImportSyncHost(host)}>
                      <Plus size={14} aria-hidden />
                      导入到连接列表
                    </button>
                  )}
                </div>
              );
            })}
          </div>
        )}
      </div>
    </section>
  );
}
