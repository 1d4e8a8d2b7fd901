// SettingsView: the settings view (activePanel "settings"); shows only the
// section named by app.settingsTab.
//
// Props:
//   app                AppModel (read only). Uses settingsTab,
//                      globalOrvaneAuth, onGlobalOrvaneAuthChange,
//                      updateBusy, updateStatus, availableUpdate, logPath,
//                      onCheckUpdate, onInstallUpdate, onOpenLog.
//   mobile             true in the mobile layout: the system section gets no
//                      updater (fixed status text, controls that do nothing,
//                      no log path); "打开日志文件" still works.
//   accountSection     the "account" section's content (sync account).
//   cloudHostsSection  the "cloud-hosts" section's content (cloud SSH hosts).
// Stateless.
import type { ReactNode } from "react";
import { Download, LoaderCircle, RotateCw, ScrollText } from "lucide-react";
import type { AppModel } from "../appModel";
import { kMobileUpdateStatus } from "../layout";
import "./settings.css";

interface UpdateInputs {
  updateBusy: boolean;
  updateStatus: string;
  hasUpdate: boolean;
  logPath: string;
  onCheckUpdate: () => void;
  onInstallUpdate: () => void;
}

const noop = () => {};

function updateInputs(app: AppModel, mobile: boolean): UpdateInputs {
  if (mobile) {
    return { updateBusy: false, updateStatus: kMobileUpdateStatus, hasUpdate: false, logPath: "", onCheckUpdate: noop, onInstallUpdate: noop };
  }
  return {
    updateBusy: app.updateBusy,
    updateStatus: app.updateStatus,
    hasUpdate: app.availableUpdate !== null && app.availableUpdate !== undefined,
    logPath: app.logPath,
    onCheckUpdate: () => void app.onCheckUpdate(),
    onInstallUpdate: () => void app.onInstallUpdate(),
  };
}

function SettingsCard({ kicker, title, children, section }: { kicker: string; title: string; children: ReactNode; section: string }) {
  return (
    <section className="settings-card" data-section={section}>
      <div className="settings-kicker">{kicker}</div>
      <h1 className="settings-title">{title}</h1>
      <div className="settings-body">{children}</div>
    </section>
  );
}

function CredentialsSection({ app }: { app: AppModel }) {
  const auth = app.globalOrvaneAuth;
  return (
    <SettingsCard kicker="orvane · web auth" title="Web 登录" section="credentials">
      <p className="settings-text">
        这里的账号密码用于桌面壳启动或同步的 Orvane Dev Web 服务登录。 所有 SSH 连接会统一使用这组账号密码，不再需要在每个连接里重复配置。
      </p>
      <label className="settings-field">
        <span className="settings-label">公共账号</span>
        <input
          type="text"
          value={auth.username}
          placeholder="admin"
          autoComplete="off"
          spellCheck={false}
          onChange={(e) => app.onGlobalOrvaneAuthChange({ ...app.globalOrvaneAuth, username: e.target.value })}
        />
      </label>
      <label className="settings-field">
        <span className="settings-label">公共密码</span>
        <input
          type="password"
          value={auth.password}
          placeholder="用于打开 Orvane Web 设置页/接口鉴权"
          autoComplete="off"
          onChange={(e) => app.onGlobalOrvaneAuthChange({ ...app.globalOrvaneAuth, password: e.target.value })}
        />
      </label>
    </SettingsCard>
  );
}

function SystemSection({ app, mobile }: { app: AppModel; mobile: boolean }) {
  const u = updateInputs(app, mobile);
  return (
    <SettingsCard kicker="desktop · updater + logs" title="系统更新与日志" section="system">
      <div className="settings-actions">
        <button type="button" className="btn" onClick={u.onCheckUpdate} disabled={u.updateBusy}>
          {u.updateBusy ? <LoaderCircle size={14} className="spin" aria-hidden /> : <Download size={14} aria-hidden />}
          检查更新
        </button>
        {u.hasUpdate && (
          <button type="button" className="btn btn-primary" onClick={u.onInstallUpdate} disabled={u.updateBusy}>
            {u.updateBusy ? <LoaderCircle size={14} className="spin" aria-hidden /> : <RotateCw size={14} aria-hidden />}
            下载并重启
          </button>
        )}
      </div>
      <div className="settings-status" data-testid="update-status" aria-live="polite">
        {u.updateStatus}
      </div>
      <hr className="settings-divider" />
      <div className="settings-actions">
        <button type="button" className="btn" onClick={() => void app.onOpenLog()}>
          <ScrollText size={14} aria-hidden />
          打开日志文件
        </button>
      </div>
      {u.logPath && (
        <div className="settings-log-path mono" title={u.logPath}>
          {u.logPath}
        </div>
      )}
    </SettingsCard>
  );
}

function Placeholder({ section, kicker, title }: { section: string; kicker: string; title: string }) {
  return (
    <SettingsCard kicker={kicker} title={title} section={section}>
      <p className="settings-text muted">—</p>
    </SettingsCard>
  );
}

export function SettingsView({
  app,
  mobile = false,
  accountSection,
  cloudHostsSection,
}: {
  app: AppModel;
  mobile?: boolean;
  accountSection?: ReactNode;
  cloudHostsSection?: ReactNode;
}) {
  let body: ReactNode;
  switch (app.settingsTab) {
    case "credentials":
      body = <CredentialsSection app={app} />;
      break;
    case "system":
      body = <SystemSection app={app} mobile={mobile} />;
      break;
    case "cloud-hosts":
      body = cloudHostsSection ?? <Placeholder section="cloud-hosts" kicker="kestrin · cloud" title="云端 SSH 主机" />;
      break;
    default:
      body = accountSection ?? <Placeholder section="account" kicker="kestrin · account" title="账号" />;
  }
  return <div className="settings-workbench">{body}</div>;
}

export default SettingsView;
