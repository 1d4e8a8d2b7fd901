// The mobile page "ssh": the active profile's status and its settings form.
// Props: app (AppModel). Stateless: every change goes to App at once.
import type { ChangeEvent } from "react";
import { Check, KeyRound, Trash2, Unplug } from "lucide-react";
import type { AppModel } from "../../appModel";
import { Spinner } from "../../components/Spinner";
import type { ConfigField, StatusItem } from "../../state/types";
import { ConnectButton } from "./ConnectButton";

interface FieldProps {
  label: string;
  value: string | number;
  type?: "text" | "number" | "password";
  placeholder?: string;
  onChange: (text: string) => void;
}

// A labelled input that passes the input's text on.
export function Field({ label, value, type = "text", placeholder, onChange }: FieldProps) {
  return (
    <label className="mobile-field">
      <span className="mobile-field-label">{label}</span>
      <input
        type={type}
        value={value}
        placeholder={placeholder}
        autoComplete="off"
        spellCheck={false}
        onChange={(e: ChangeEvent<HTMLInputElement>) => onChange(e.target.value)}
      />
    </label>
  );
}

function StepCell({ item, failed }: { item: StatusItem; failed: boolean }) {
  const state = item.done ? "done" : item.active ? "active" : "idle";
  return (
    <div className={`mobile-step ${state}${failed ? " failed" : ""}`} data-state={state}>
      <span className="mobile-step-mark" aria-hidden>
        {item.done ? <Check size={14} /> : item.active ? <Spinner size={14} /> : null}
      </span>
      <span className="mobile-step-text">
        <strong>{item.label}</strong>
        <small>{item.detail}</small>
      </span>
    </div>
  );
}

export function MobileSshPage({ app }: { app: AppModel }) {
  const connected = Boolean(app.activeConnection);
  const isSsh = app.activeProfile?.kind !== "local";
  const cfg = app.config;
  const name = app.activeProfile?.name || "未命名连接";
  const text = (field: ConfigField) => (value: string) => app.onUpdateConfig(field, value as never);
  const number = (field: ConfigField) => (value: string) => app.onUpdateConfig(field, Number(value) as never);
  return (
    <div className="mobile-page-body">
      <section className="mobile-card">
        <div className="mobile-card-head">
          <h2 title={name}>{name}</h2>
          <ConnectButton app={app} />
        </div>
        <div className="mobile-steps">
          {app.statusItems.map((item) => (
            <StepCell key={item.label} item={item} failed={Boolean(app.error)} />
          ))}
        </div>
        {app.error && (
          <p className="mobile-error" role="alert">
            {app.error}
          </p>
        )}
      </section>

      <section className="mobile-card">
        <div className="mobile-card-head">
          <h2>连接配置</h2>
          <button type="button" className="btn mobile-touch" onClick={() => app.onOpenCredentials()}>
            <KeyRound size={16} aria-hidden />
            Web 登录
          </button>
        </div>
        <div className="mobile-form">
          <Field label="连接名称" value={app.activeProfile?.name ?? ""} onChange={(v) => app.renameActiveProfile(v)} />
          {isSsh && (
            <>
              <Field label="主机" value={cfg.host} onChange={text("host")} />
              <Field label="SSH 端口" type="number" value={cfg.port} onChange={number("port")} />
              <Field label="用户名" value={cfg.username} onChange={text("username")} />
              <Field label="密码" type="password" value={cfg.password} onChange={text("password")} />
              <Field label="私钥路径" value={cfg.privateKey} placeholder="Android 建议填写密码" onChange={text("privateKey")} />
            </>
          )}
          <Field label="安装目录" value={cfg.installRoot} onChange={text("installRoot")} />
          {isSsh && <Field label="远端端口" type="number" value={cfg.remotePort} onChange={number("remotePort")} />}
          <Field label={isSsh ? "本地端口" : "服务端口"} type="number" value={cfg.localPort} onChange={number("localPort")} />
        </div>
        <div className="mobile-actions">
          <button type="button" className="btn mobile-touch" disabled={!connected} onClick={() => app.onDisconnect()}>
            <Unplug size={16} aria-hidden />
            断开
          </button>
          <button type="button" className="btn btn-danger mobile-touch" disabled={app.profiles.length <= 1} onClick={() => app.onDeleteProfile()}>
            <Trash2 size={16} aria-hidden />
            删除
          </button>
        </div>
        <p className="mobile-note">Android 当前连接远端已有 Orvane Dev 服务；远端部署/升级请用桌面端完成。</p>
      </section>
    </div>
  );
}
