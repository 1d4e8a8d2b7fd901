// The mobile page "home": the active profile's card, the profile list and
// the quick actions. Props: app (AppModel). Stateless.
import type { KeyboardEvent, MouseEvent } from "react";
import { Download, ExternalLink, FolderTree, Plus, Settings, Zap } from "lucide-react";
import type { AppModel } from "../../appModel";
import { Spinner } from "../../components/Spinner";
import { StatusLine } from "../../components/StatusLine";
import { mobileProfileDetail, mobileRowDetail } from "../../layout";
import { profileDisplayName } from "../../state/config";
import type { ConnectionProfile } from "../../state/types";
import { ProfileDot } from "./ProfileDot";
import { ConnectButton } from "./ConnectButton";

function ProfileRow({ app, profile }: { app: AppModel; profile: ConnectionProfile }) {
  const entry = app.connections[profile.id];
  const active = profile.id === app.activeProfileId;
  const name = profile.name || profileDisplayName(profile.config);
  const detail = mobileRowDetail(profile.kind, profile.config, entry?.url);
  const connect = (event: MouseEvent | KeyboardEvent) => {
    event.stopPropagation();
    app.onConnectProfile(profile);
  };
  const onKey = (event: KeyboardEvent) => {
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      connect(event);
    }
  };
  const onRowKey = (event: KeyboardEvent) => {
    if (event.target !== event.currentTarget) return;
    if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      app.selectProfile(profile.id);
    }
  };
  return (
    <li
      className={`mobile-profile-row${active ? " active" : ""}`}
      role="button"
      tabIndex={0}
      aria-current={active ? "true" : undefined}
      onClick={() => app.selectProfile(profile.id)}
      onKeyDown={onRowKey}
      data-profile-id={profile.id}
    >
      <ProfileDot online={Boolean(entry)} busy={app.isBusyProfile(profile.id)} />
      <span className="mobile-row-text">
        <span className="mobile-row-name" title={name}>{name}</span>
        <span className="mobile-row-detail mono" title={detail}>{detail}</span>
      </span>
      <span className="mobile-row-connect" role="button" tabIndex={0} onClick={connect} onKeyDown={onKey}>
        {entry ? "重连" : "连接"}
      </span>
    </li>
  );
}

export function MobileHomePage({ app }: { app: AppModel }) {
  const connected = Boolean(app.activeConnection);
  const profile = app.activeProfile;
  const name = profile?.name || "未命名连接";
  const detail = mobileProfileDetail(profile?.kind ?? "ssh", app.config);
  return (
    <div className="mobile-page-body">
      <section className="mobile-card mobile-current">
        <div className="mobile-current-head">
          <ProfileDot online={connected} busy={app.busyOnActive} />
          <span className="mobile-current-text">
            <strong className="ellipsis" title={name}>{name}</strong>
            <span className="mono" title={detail}>{detail}</span>
          </span>
        </div>
        <div className="mobile-actions">
          <ConnectButton app={app} busyLabel="连接中" />
          <button type="button" className="btn mobile-touch" disabled={!connected} onClick={() => app.setActivePanel("explorer")}>
            <FolderTree size={16} aria-hidden />
            文件
          </button>
          <button type="button" className="btn mobile-touch" disabled={!connected} onClick={() => app.onOpenRemoteWindow()}>
            <ExternalLink size={16} aria-hidden />
            打开
          </button>
        </div>
      </section>

      <section className="mobile-card">
        <div className="mobile-card-head">
          <h2>连接列表</h2>
          <button type="button" className="btn mobile-touch" onClick={() => app.onAddProfile()}>
            <Plus size={16} aria-hidden />
            新增
          </button>
        </div>
        <ul className="mobile-profile-list">
          {app.profiles.map((p) => (
            <ProfileRow key={p.id} app={app} profile={p} />
          ))}
        </ul>
      </section>

      <section className="mobile-card">
        <div className="mobile-actions">
          <button type="button" className="btn mobile-touch" disabled={app.importBusy} onClick={() => app.onImportLocal()}>
            {app.importBusy ? <Spinner size={16} /> : <Download size={16} aria-hidden />}
            导入 SSH
          </button>
          <button type="button" className="btn mobile-touch" onClick={() => app.onAddLocalProfile()}>
            <Zap size={16} aria-hidden />
            本机服务
          </button>
          <button type="button" className="btn mobile-touch" onClick={() => app.setActivePanel("settings")}>
            <Settings size={16} aria-hidden />
            设置
          </button>
        </div>
        <StatusLine className="mobile-note" testId="import-status" text={app.importStatus} />
      </section>
    </div>
  );
}
