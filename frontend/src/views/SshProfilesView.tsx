// SshProfilesView ("ssh"): the active profile's head card, its form, the
// connection status steps and the existing-service card.
import { AppWindow, Check, Circle, FolderTree, KeyRound, Link2Off, Play, RotateCcw, Trash2, X } from "lucide-react";
import type { AppModel } from "../appModel";
import { Spinner } from "../components/Spinner";
import { StatusLine } from "../components/StatusLine";
import type { ConfigField, StatusItem } from "../state/types";

interface FieldSpec {
  label: string;
  key: ConfigField | "name";
  type: "text" | "number" | "password";
  placeholder?: string;
  ssh?: boolean;
}

function fieldsFor(local: boolean): FieldSpec[] {
  const all: FieldSpec[] = [
    { label: "连接名称", key: "name", type: "text" },
    { label: "主机", key: "host", type: "text", ssh: true },
    { label: "SSH 端口", key: "port", type: "number", ssh: true },
    { label: "用户名", key: "username", type: "text", ssh: true },
    { label: "密码", key: "password", type: "password", ssh: true },
    { label: "私钥路径", key: "privateKey", type: "text", placeholder: "默认读取 ~/.ssh/id_*", ssh: true },
    { label: "安装目录", key: "installRoot", type: "text" },
    { label: "远端端口", key: "remotePort", type: "number", ssh: true },
    { label: local ? "服务端口" : "本地端口", key: "localPort", type: "number" },
  ];
  return all.filter((f) => !local || !f.ssh);
}

function StatusRow({ item, failed }: { item: StatusItem; failed: boolean }) {
  const state = failed ? "failed" : item.done ? "done" : item.active ? "active" : "idle";
  const word = { failed: "失败", done: "完成", active: "进行中", idle: "等待" }[state];
  return (
    <li className={`status-row ${state}`} data-state={state}>
      <span className="status-icon" role="img" aria-label={word} title={word}>
        {state === "failed" ? <X size={14} /> : state === "done" ? <Check size={14} /> : state === "active" ? <Spinner size={14} /> : <Circle size={14} />}
      </span>
      <span className="status-label">{item.label}</span>
      <span className="status-detail mono ellipsis" title={item.detail}>{item.detail}</span>
    </li>
  );
}

export function SshProfilesView({ app }: { app: AppModel }) {
  const profile = app.activeProfile;
  const local = app.activeIsLocal;
  const entry = app.activeConnection;
  const c = app.config;
  const connectLabel = app.busy ? "连接中" : entry ? "重新连接" : local ? "启动本机服务" : app.isAndroidShell ? "连接已有服务" : "连接并启动";
  const sshAddress = c.host ? `${c.username || "user"}@${c.host}:${c.port}` : "未配置";
  const title = profile?.name || "SSH 管理";
  const address = local ? `http://127.0.0.1:${c.localPort}/` : sshAddress;
  const orvaneAddress = entry ? entry.url : `127.0.0.1:${c.localPort}`;
  const setField = (spec: FieldSpec, raw: string) => {
    if (spec.key === "name") app.renameActiveProfile(raw);
    else if (spec.type === "number") app.onUpdateConfig(spec.key, Number(raw) as never);
    else app.onUpdateConfig(spec.key, raw as never);
  };
  // A cleared number field holds 0 and shows empty, so typing starts afresh.
  const valueOf = (spec: FieldSpec): string | number => {
    if (spec.key === "name") return profile?.name ?? "";
    const v = c[spec.key];
    return spec.type === "number" && (v === 0 || Number.isNaN(v)) ? "" : v;
  };
  return (
    <div className="ssh-view">
      <section className="card">
        <div className="card-kicker">profile · ssh management</div>
        <h1 className="card-title ellipsis" title={title}>{title}</h1>
        <div className="card-actions">
          <button type="button" className="btn btn-primary" data-testid="ssh-connect" disabled={app.busy || !app.canConnect} onClick={app.onConnect}>
            {app.busy ? <Spinner /> : <Play size={16} aria-hidden />}
            {connectLabel}
          </button>
          <button type="button" className="btn btn-secondary" disabled={!entry} onClick={app.onSwitchToExplorer}>
            <FolderTree size={16} aria-hidden /> 进入会话
          </button>
          <button type="button" className="btn btn-secondary" disabled={!entry} onClick={app.onOpenRemoteWindow}>
            <AppWindow size={16} aria-hidden /> 打开 Orvane
          </button>
        </div>
        <dl className="summary-grid">
          {app.isAndroidShell && !local && (
            <div>
              <dt>Android 模式</dt>
              <dd>当前连接远端已有 Orvane Dev 服务；部署/升级请先用桌面端或远端服务完成。</dd>
            </div>
          )}
          <div>
            <dt>状态</dt>
            <dd>{app.statusText}</dd>
          </div>
          <div>
            <dt>{local ? "本机入口" : "SSH 地址"}</dt>
            <dd className="mono ellipsis" title={address}>{address}</dd>
          </div>
          <div>
            <dt>Orvane 地址</dt>
            <dd className="mono ellipsis" title={orvaneAddress}>{orvaneAddress}</dd>
          </div>
        </dl>
      </section>

      <section className="card">
        <div className="card-head">
          <div>
            <div className="card-kicker">connection</div>
            <h2 className="card-title">连接配置</h2>
          </div>
          <div className="card-actions">
            {!app.isAndroidShell && (
              <button type="button" className="btn btn-secondary" disabled={app.busy || !app.canConnect} onClick={app.onForceRedeploy}>
                <RotateCcw size={16} aria-hidden /> {local ? "本机重装" : "强制重装"}
              </button>
            )}
            <button type="button" className="btn btn-secondary" disabled={!entry} onClick={app.onDisconnect}>
              <Link2Off size={16} aria-hidden /> 断开
            </button>
            <button type="button" className="btn btn-danger" disabled={app.profiles.length <= 1} onClick={app.onDeleteProfile}>
              <Trash2 size={16} aria-hidden /> 删除
            </button>
          </div>
        </div>
        <form className="profile-form" onSubmit={(e) => { e.preventDefault(); if (!app.busy && app.canConnect) app.onConnect(); }}>
          {fieldsFor(local).map((spec) => {
            const id = `field-${spec.key}`;
            return (
              <div className="form-row" key={spec.key}>
                <label htmlFor={id}>{spec.label}</label>
                <input
                  id={id}
                  name={spec.key}
                  type={spec.type}
                  value={valueOf(spec)}
                  placeholder={spec.placeholder}
                  autoComplete={spec.type === "password" ? "off" : undefined}
                  onChange={(e) => setField(spec, e.target.value)}
                />
              </div>
            );
          })}
          <button type="submit" hidden />
        </form>
        <button type="button" className="btn btn-secondary web-login" onClick={app.onOpenCredentials}>
          <KeyRound size={16} aria-hidden /> Web 登录：{app.globalOrvaneAuth.username || "未设置"}
        </button>
      </section>

      <section className="card">
        <div className="card-kicker">status</div>
        <h2 className="card-title">连接状态</h2>
        <ul className="status-list" data-testid="status-steps">
          {app.statusItems.map((item) => (
            <StatusRow key={item.label} item={item} failed={Boolean(app.error)} />
          ))}
        </ul>
        <div className="error-line" data-testid="profile-error" role="status">{app.error}</div>
      </section>

      <section className="card">
        <div className="card-kicker">existing service</div>
        <h2 className="card-title">已有服务</h2>
        <form className="inline-form" onSubmit={(e) => { e.preventDefault(); app.onOpenManual(); }}>
          <label htmlFor="manual-url" className="visually-hidden">已有服务地址</label>
          <input id="manual-url" type="text" className="mono" value={app.manualUrl} onChange={(e) => app.setManualUrl(e.target.value)} />
          <button type="submit" className="btn btn-secondary">打开</button>
        </form>
        <StatusLine className="side-status" testId="manual-status" text={app.manualStatus} />
      </section>
    </div>
  );
}
