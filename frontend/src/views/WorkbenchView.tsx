// WorkbenchView ("explorer"): the connect toolbar above the remote file
// browser, and the console (output log, SSH terminal) below.
import { AppWindow, ArrowUpCircle, Link2Off, Play, RotateCcw, Trash2 } from "lucide-react";
import type { AppModel } from "../appModel";
import { Spinner } from "../components/Spinner";
import { RemoteFileBrowser } from "./FileBrowser";
import { WorkbenchConsole } from "./WorkbenchConsole";

export function WorkbenchView({ app }: { app: AppModel }) {
  const name = app.activeProfile?.name ?? "";
  const entry = app.activeConnection;
  const connectDisabled = app.busy || !app.canConnect;
  const connectLabel = app.busy ? "连接中" : app.activeIsLocal ? "本机启动" : app.isAndroidShell ? "连接已有服务" : "快速连接";
  const fileBrowserEnabled = !app.activeIsLocal && app.canConnect;
  return (
    <div className="workbench">
      <div className="tab-strip" role="tablist">
        <div className="tab active" role="tab" aria-selected="true">{name || "资源管理器"}</div>
        {entry && (
          <button type="button" role="tab" aria-selected="false" className="tab mono" onClick={app.onOpenRemoteWindow}>
            {entry.url}
          </button>
        )}
      </div>
      <section className="workbench-files">
        <header className="panel-head">
          <span className="panel-title">{name || "远端文件"}</span>
          {app.isAndroidShell && <span className="panel-note">连接已有服务</span>}
        </header>
        <div className="toolbar" role="toolbar" aria-label="连接">
          <button type="button" className="btn btn-primary" data-testid="wb-connect" disabled={connectDisabled} onClick={app.onConnect}>
            {app.busy ? <Spinner /> : <Play size={16} aria-hidden />}
            {connectLabel}
          </button>
          {!app.activeIsLocal && !app.isAndroidShell && (
            <button
              type="button"
              className="btn btn-secondary"
              title="检查并下载最新的 server 包到远端，会重启远端服务"
              disabled={connectDisabled}
              onClick={app.onUpgradeRemote}
            >
              <ArrowUpCircle size={16} aria-hidden /> 升级远端
            </button>
          )}
          {!app.isAndroidShell && (
            <button
              type="button"
              className="btn btn-secondary"
              title="不论版本，强制重新部署 server 并重启"
              disabled={connectDisabled}
              onClick={app.onForceRedeploy}
            >
              <RotateCcw size={16} aria-hidden /> {app.activeIsLocal ? "本机重装" : "强制重装"}
            </button>
          )}
          <button type="button" className="btn btn-secondary" disabled={!entry} onClick={app.onDisconnect}>
            <Link2Off size={16} aria-hidden /> 断开
          </button>
          <button
            type="button"
            className="icon-btn danger"
            title="删除配置"
            aria-label="删除配置"
            disabled={app.profiles.length <= 1}
            onClick={app.onDeleteProfile}
          >
            <Trash2 size={16} aria-hidden />
          </button>
          {entry && (
            <button type="button" className="btn btn-secondary" onClick={app.onOpenRemoteWindow}>
              <AppWindow size={16} aria-hidden /> 打开 Orvane
            </button>
          )}
        </div>
        {/* The remote file browser mounts here once it is built; it is
            enabled when `fileBrowserEnabled` holds. */}
        <div className="file-browser-slot" data-enabled={fileBrowserEnabled ? "true" : "false"}>
          <RemoteFileBrowser cfg={app.config} enabled={fileBrowserEnabled} />
        </div>
      </section>
      <WorkbenchConsole app={app} />
    </div>
  );
}
