// The desktop view "team-space": status strip with pull / push-to-service
// and the push-on-connect setting, the tab bar, and the active tab's body.
import { useEffect, useState } from "react";
import { Box, RefreshCw, Send, Upload, Users } from "lucide-react";
import { Spinner } from "../components/Spinner";
import { teamSpaceLocal } from "../teamSpace/local";
import { getPushOnConnect, pullPersonalAssets, setPushOnConnect } from "../teamSpace/personalSync";
import { PersonalAssetsTab } from "./PersonalAssetsTab";
import { PublishedTab } from "./PublishedTab";
import { TeamsTab } from "./TeamsTab";
import "./teamSpace.css";

export const TEAM_SPACE_TABS = [
  { id: "personal", label: "我的本地", icon: <Box size={14} aria-hidden /> },
  { id: "team", label: "我的团队", icon: <Users size={14} aria-hidden /> },
  { id: "published", label: "我发布的", icon: <Upload size={14} aria-hidden /> },
] as const;

type TabId = (typeof TEAM_SPACE_TABS)[number]["id"];

export function pullStatusText(applied: number, deleted: number): string {
  const parts: string[] = [];
  if (applied > 0) parts.push(`下拉 ${applied} 条`);
  if (deleted > 0) parts.push(`远端删除 ${deleted} 条`);
  return parts.length > 0 ? parts.join("，") : "已是最新";
}

const errorText = (reason: unknown) => (reason instanceof Error ? reason.message : String(reason));

export function TeamSpaceView() {
  const [tab, setTab] = useState<TabId>("personal");
  const [pulling, setPulling] = useState(false);
  const [pushing, setPushing] = useState(false);
  const [status, setStatus] = useState("");
  const [rebuild, setRebuild] = useState(0);
  const [pushOnConnect, setPushFlag] = useState(getPushOnConnect);

  async function pull(): Promise<void> {
    setPulling(true);
    setStatus("正在同步…");
    try {
      const outcome = await pullPersonalAssets();
      if (outcome.kind === "ok") {
        setStatus(pullStatusText(outcome.applied, outcome.deletedLocally));
        setRebuild((n) => n + 1);
      } else if (outcome.kind === "no-auth") setStatus("未登录团队账户");
      else setStatus(`同步失败：${outcome.message.slice(0, 80)}`);
    } finally {
      setPulling(false);
    }
  }

  async function pushToService(): Promise<void> {
    const url = (window as unknown as { __orvaneDevActiveRemoteUrl?: string }).__orvaneDevActiveRemoteUrl;
    if (!url) {
      setStatus("当前没有已连接的远端");
      return;
    }
    setPushing(true);
    setStatus("正在推送…");
    try {
      const result = await teamSpaceLocal.pushSnapshotToRemote(url);
      setStatus(`已推送 ${result.synced_items} 个个人资产 + ${result.synced_installed} 个团队安装`);
    } catch (reason) {
      setStatus(`推送失败：${errorText(reason).slice(0, 80)}`);
    } finally {
      setPushing(false);
    }
  }

  useEffect(() => {
    void pull();
  }, []);

  return (
    <div className="team-space">
      <header className="ts-header">
        <h1>团队空间</h1>
      </header>
      <div className="ts-strip">
        <span className="ts-status muted" data-testid="ts-status">{status}</span>
        <label className="ts-check" title="开启后，每次连上远端时自动把本机 skill 推过去；关闭后只能手动推。">
          <input
            type="checkbox"
            checked={pushOnConnect}
            onChange={(e) => {
              setPushOnConnect(e.target.checked);
              setPushFlag(e.target.checked);
            }}
          />
          连远端时自动推送
        </label>
        <button type="button" className="btn btn-secondary" title="从云端同步个人资产" disabled={pulling} onClick={() => void pull()}>
          {pulling ? <Spinner size={14} /> : <RefreshCw size={14} aria-hidden />}
          同步
        </button>
        <button type="button" className="btn btn-secondary" title="把本机 skill 推送到当前已连接的远端" disabled={pushing} onClick={() => void pushToService()}>
          {pushing ? <Spinner size={14} /> : <Send size={14} aria-hidden />}
          推送到当前远端
        </button>
      </div>
      <div className="ts-tabs" role="tablist">
        {TEAM_SPACE_TABS.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={tab === t.id} className={`ts-tab${tab === t.id ? " active" : ""}`} onClick={() => setTab(t.id)}>
            {t.icon}
            {t.label}
          </button>
        ))}
      </div>
      <div className="ts-body" key={`${tab}-${rebuild}`}>
        {tab === "personal" ? <PersonalAssetsTab /> : tab === "team" ? <TeamsTab /> : <PublishedTab />}
      </div>
    </div>
  );
}
