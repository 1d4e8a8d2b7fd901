// HomeView: the start view (activePanel "home").
//
// Props:
//   app   AppModel (read only). Uses profiles, connections, lastConnectedAt,
//         activeProfileId, importBusy and the callbacks selectProfile,
//         onConnectProfile, setActivePanel, onAddProfile, onAddLocalProfile,
//         onImportLocal, onOpenSettings, onShowContextMenu,
//         getProfileContextItems.
//   sync  optional HomeSyncInfo: the signed-in sync account, its phase
//         ("logged-in" when signed in) and the number of cloud hosts listed.
//         Absent: shown as not signed in.
// Stateless apart from the clock read for the relative times.
import type { MouseEvent } from "react";
import {
  Check,
  ChevronRight,
  Download,
  KeyRound,
  LoaderCircle,
  LogIn,
  Play,
  Plus,
  RefreshCw,
  Server,
  User,
  Zap,
} from "lucide-react";
import type { AppModel } from "../appModel";
import { onMenuKey } from "../components/ContextMenu";
import { profileShownName } from "../state/config";
import type { ConnectionProfile } from "../state/types";
import { accountChipName, homeHostLine, relativeConnectTime, sortRecentProfiles } from "./homeModel";
import "./home.css";

export interface SyncAccountLike {
  display_name?: string | null;
  email?: string | null;
  external_sub?: string | null;
}

export interface HomeSyncInfo {
  account: SyncAccountLike | null;
  phase: string;
  cloudHostCount: number;
}

const kNotSignedIn: HomeSyncInfo = { account: null, phase: "logged-out", cloudHostCount: 0 };

// Selects the profile, shows the workbench and, when asked, connects the
// profile with its own configuration.
export function selectAndShow(app: AppModel, profile: ConnectionProfile, connect: boolean): void {
  app.selectProfile(profile.id);
  app.setActivePanel("explorer");
  if (connect) app.onConnectProfile(profile);
}

function AccountChip({ app, sync }: { app: AppModel; sync: HomeSyncInfo }) {
  const signedIn = sync.phase === "logged-in" && sync.account;
  const open = () => app.onOpenSettings("account");
  if (signedIn && sync.account) {
    return (
      <button type="button" className="home-account-chip signed-in" title="查看账号详情" onClick={open}>
        <User size={18} aria-hidden />
        <span className="home-account-text">
          <strong>{accountChipName(sync.account)}</strong>
          <small>已登录 kestrin</small>
        </span>
      </button>
    );
  }
  return (
    <button type="button" className="home-account-chip" onClick={open}>
      <LogIn size={18} aria-hidden />
      <span className="home-account-text">
        <strong>未登录</strong>
        <small>点击去登录 kestrin</small>
      </span>
    </button>
  );
}

interface QuickCardProps {
  icon: React.ReactNode;
  title: string;
  line: string;
  onClick: () => void;
  disabled?: boolean;
  tooltip?: string;
}

function QuickCard({ icon, title, line, onClick, disabled, tooltip }: QuickCardProps) {
  return (
    <button type="button" className="home-quick-card" onClick={onClick} disabled={disabled} title={tooltip}>
      <span className="home-quick-icon">{icon}</span>
      <span className="home-quick-title">{title}</span>
      <span className="home-quick-line">{line}</span>
    </button>
  );
}

function RecentCard({ app, profile, now }: { app: AppModel; profile: ConnectionProfile; now: number }) {
  const connected = Boolean(app.connections[profile.id]);
  const active = profile.id === app.activeProfileId;
  const icon = profile.kind === "local" ? <Zap size={16} /> : connected ? <Check size={16} /> : <Server size={16} />;
  const foot = connected ? "当前已连接" : relativeConnectTime(app.lastConnectedAt[profile.id], now);
  const name = profileShownName(profile);
  const onContextMenu = (event: MouseEvent) => app.onShowContextMenu(event, name, app.getProfileContextItems(profile));
  const classes = ["home-recent-card", active ? "active" : "", connected ? "connected" : ""].filter(Boolean).join(" ");
  return (
    <li
      className={classes}
      onContextMenu={onContextMenu}
      onKeyDown={onMenuKey((anchor) => app.onShowContextMenu(anchor, name, app.getProfileContextItems(profile)))}
      data-profile-id={profile.id}
    >
      <span className="home-recent-icon" aria-hidden>
        {icon}
      </span>
      <span className="home-recent-text">
        <span className="home-recent-name" title={name}>
          {name}
        </span>
        <span className="home-recent-host mono">{homeHostLine(profile)}</span>
        <span className="home-recent-foot">{foot}</span>
      </span>
      <button
        type="button"
        className="btn btn-primary home-recent-go"
        title="选择并连接"
        onClick={() => selectAndShow(app, profile, !connected)}
      >
        {connected ? <ChevronRight size={14} aria-hidden /> : <Play size={14} aria-hidden />}
        {connected ? "查看" : "连接"}
      </button>
    </li>
  );
}

export function HomeView({ app, sync = kNotSignedIn }: { app: AppModel; sync?: HomeSyncInfo }) {
  const signedIn = sync.phase === "logged-in";
  const now = Date.now();
  const recent = sortRecentProfiles(app.profiles, app.lastConnectedAt);
  return (
    <div className="home-workbench">
      <header className="home-hero">
        <div>
          <div className="home-kicker">orvane-dev · desktop</div>
          <h1 className="home-title">欢迎回来</h1>
          <p className="home-lead">选一个最近的远端继续，或者新建一个连接开始。</p>
        </div>
        <AccountChip app={app} sync={sync} />
      </header>

      <section className="home-section" aria-label="快速操作">
        <h2 className="home-section-title">快速操作</h2>
        <div className="home-quick-grid">
          <QuickCard
            icon={<Plus size={18} />}
            title="新建 SSH 连接"
            line="远端 Linux / SSH 主机"
            onClick={() => {
              app.onAddProfile();
              app.setActivePanel("ssh");
            }}
          />
          <QuickCard
            icon={<Server size={18} />}
            title="新建本机服务"
            line="在本机运行 orvane-dev"
            onClick={() => {
              app.onAddLocalProfile();
              app.setActivePanel("ssh");
            }}
          />
          <QuickCard
            icon={app.importBusy ? <LoaderCircle size={18} className="spin" /> : <Download size={18} />}
            title="导入本机 SSH 配置"
            line="~/.ssh/config"
            onClick={() => app.onImportLocal()}
            disabled={app.importBusy}
          />
          <QuickCard icon={<KeyRound size={18} />} title="Web 登录" line="公共账号密码" onClick={() => app.onOpenSettings("credentials")} />
          <QuickCard
            icon={<RefreshCw size={18} />}
            title="云端 SSH 主机"
            line={signedIn ? `${sync.cloudHostCount} 个可导入` : "未登录"}
            onClick={() => app.onOpenSettings("cloud-hosts")}
            disabled={!signedIn}
            tooltip={signedIn ? undefined : "请先登录 kestrin 账号"}
          />
        </div>
      </section>

      <section className="home-section" aria-label="最近连接">
        <h2 className="home-section-title">
          最近连接
          {app.profiles.length > 0 && <span className="home-section-note">{app.profiles.length} 个 profile</span>}
        </h2>
        {recent.length === 0 ? (
          <p className="home-empty">还没有连接 profile。点上面「新建 SSH 连接」开始添加。</p>
        ) : (
          <ul className="home-recent-grid">
            {recent.map((profile) => (
              <RecentCard key={profile.id} app={app} profile={profile} now={now} />
            ))}
          </ul>
        )}
      </section>
    </div>
  );
}

export default HomeView;
