// Side bar of the "ssh" view: the profile list, active connections, the
// import status and the box of pending import updates.
import { AppWindow, Download, Link2Off, Plus, RefreshCw, Server } from "lucide-react";
import type { AppModel } from "../appModel";
import { menuKeyAnchor, onMenuKey, type MenuAnchorEvent } from "../components/ContextMenu";
import { Spinner } from "../components/Spinner";
import { StatusLine } from "../components/StatusLine";
import { profileDisplayName } from "../state/config";
import type { ConnectionProfile } from "../state/types";
import { profileSubline } from "../state/workbench";
import { ProfileDot } from "./mobile/ProfileDot";

const kShownUpdates = 4;
const kShownDiffs = 3;
const shown = (text: string) => text || "空";

function ProfileRow({ app, profile }: { app: AppModel; profile: ConnectionProfile }) {
  const entry = app.connections[profile.id];
  const name = profile.name || profileDisplayName(profile.config);
  const active = profile.id === app.activeProfileId;
  const subline = profileSubline(profile, entry);
  const openMenu = (e: MenuAnchorEvent) => app.onShowContextMenu(e, name, app.getProfileContextItems(profile));
  return (
    <li
      className={`profile-row${active ? " active" : ""}${entry ? " connected" : ""}`}
      data-testid={`profile-row-${profile.id}`}
      onContextMenu={openMenu}
    >
      <button
        type="button"
        className="profile-row-main"
        title={name}
        aria-current={active ? "true" : undefined}
        aria-keyshortcuts="Enter Shift+F10"
        onClick={() => app.selectProfile(profile.id)}
        onDoubleClick={() => {
          if (!active) app.selectProfile(profile.id);
          app.onConnectProfile(profile);
        }}
        // The keyboard's double click: Enter selects a row, Enter on the
        // selected row connects it; the menu key opens the profile menu.
        onKeyDown={(e) => {
          const anchor = menuKeyAnchor(e);
          if (anchor) openMenu(anchor);
          else if (e.key === "Enter" && active) {
            e.preventDefault();
            app.onConnectProfile(profile);
          }
        }}
      >
        <ProfileDot online={Boolean(entry)} busy={app.isBusyProfile(profile.id)} />
        <span className="side-item-text">
          <span className="ellipsis">{name}</span>
          <span className="side-sub ellipsis mono" title={subline}>{subline}</span>
        </span>
      </button>
      {entry && (
        <span className="row-actions" role="group" aria-label={`${name} 已连接操作`}>
          <button
            type="button"
            className="icon-btn"
            title="打开远端窗口"
            aria-label="打开远端窗口"
            onClick={() => app.openRemoteWindow(entry.remoteUrl, profile.id, `Orvane Dev - ${entry.profileName}`)}
          >
            <AppWindow size={16} aria-hidden />
          </button>
          <button type="button" className="icon-btn" title="断开本地隧道" aria-label="断开本地隧道" onClick={() => app.disconnectProfile(profile.id)}>
            <Link2Off size={16} aria-hidden />
          </button>
        </span>
      )}
    </li>
  );
}

export function SshSidebar({ app }: { app: AppModel }) {
  const connected = app.profiles.filter((p) => app.connections[p.id]);
  const extra = app.importUpdates.length - kShownUpdates;
  return (
    <>
      <div className="side-head-actions">
        <button type="button" className="icon-btn" title="新增本机服务" aria-label="新增本机服务" onClick={app.onAddLocalProfile}>
          <Server size={16} aria-hidden />
        </button>
        <button type="button" className="icon-btn" title="导入本机 SSH 配置" aria-label="导入本机 SSH 配置" disabled={app.importBusy} onClick={app.onImportLocal}>
          {app.importBusy ? <Spinner /> : <Download size={16} aria-hidden />}
        </button>
        <button
          type="button"
          className="icon-btn"
          title="同步 SSH 到 Orvane"
          aria-label="同步 SSH 到 Orvane"
          disabled={app.profileSyncBusy || !app.activeConnection}
          onClick={() => app.syncProfilesToService()}
        >
          {app.profileSyncBusy ? <Spinner /> : <RefreshCw size={16} aria-hidden />}
        </button>
        <button type="button" className="icon-btn" title="新增连接" aria-label="新增连接" onClick={app.onAddProfile}>
          <Plus size={16} aria-hidden />
        </button>
      </div>
      <ul className="profile-list" aria-label="SSH 连接">
        {app.profiles.map((p) => (
          <ProfileRow key={p.id} app={app} profile={p} />
        ))}
      </ul>
      <div className="side-group">
        <div className="side-group-title">{connected.length > 0 ? `活跃连接 ${connected.length} 个` : "暂无活跃连接"}</div>
        <div className="chips">
          {connected.map((p) => {
            const name = p.name || profileDisplayName(p.config);
            return (
              <button
                key={p.id}
                type="button"
                className="chip"
                title={app.connections[p.id].url}
                onClick={() => app.selectProfile(p.id)}
                onContextMenu={(e) => app.onShowContextMenu(e, name, app.getProfileContextItems(p))}
                onKeyDown={onMenuKey((anchor) => app.onShowContextMenu(anchor, name, app.getProfileContextItems(p)))}
              >
                <ProfileDot online busy={false} /> <span className="ellipsis" title={name}>{name}</span>
              </button>
            );
          })}
        </div>
        <StatusLine className="side-status" testId="import-status" text={app.importStatus} />
      </div>
      {app.importUpdates.length > 0 && (
        <div className="update-box" data-testid="import-updates">
          <div className="update-box-head">
            <span>可更新连接</span>
            <button type="button" className="btn btn-primary btn-small" onClick={app.applyImportUpdates}>应用更新</button>
          </div>
          {app.importUpdates.slice(0, kShownUpdates).map((u) => (
            <div key={u.profileId} className="update-item">
              <div className="ellipsis" title={u.name}>{u.name}</div>
              {u.diffs.slice(0, kShownDiffs).map((d) => (
                <div key={d.field} className="update-diff mono">{`${d.field}: ${shown(d.before)} → ${shown(d.after)}`}</div>
              ))}
            </div>
          ))}
          {extra > 0 && <div className="update-more">还有 {extra} 个连接</div>}
        </div>
      )}
    </>
  );
}
