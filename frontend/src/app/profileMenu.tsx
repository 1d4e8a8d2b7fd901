// The context menu of one profile.
import { Copy, ExternalLink, Link2Off, MousePointerClick, Play, RotateCcw, Trash2, AppWindow } from "lucide-react";
import { invoke } from "../bridge";
import type { ConnectionProfile, ContextMenuItem } from "../state/types";
import { profileAddress } from "../state/workbench";
import type { ConnectOps } from "./connectOps";
import type { AppCore } from "./core";
import type { ProfileOps } from "./profileOps";

export function buildProfileContextItems(
  profile: ConnectionProfile,
  core: AppCore,
  ops: { connect: ConnectOps; profile: ProfileOps },
): ContextMenuItem[] {
  const entry = core.connections.ref.current[profile.id];
  const beingConnected = core.busyIds.ref.current.includes(profile.id);
  const connectable = !beingConnected && (profile.kind === "local" || Boolean(profile.config.host.trim() && profile.config.username.trim()));
  const address = entry ? entry.remoteUrl : profileAddress(profile);
  const connect = (forceRedeploy: boolean) => {
    if (core.activeId.ref.current !== profile.id) ops.profile.selectProfile(profile.id);
    void ops.connect.connectProfile({ profileId: profile.id, connectionConfig: profile.config, forceRedeploy });
  };
  return [
    {
      label: "选择配置",
      icon: <MousePointerClick size={14} />,
      action: () => {
        ops.profile.selectProfile(profile.id);
        core.activePanel.set("ssh");
      },
    },
    { label: entry ? "重新连接并启动" : "连接并启动", icon: <Play size={14} />, disabled: !connectable, action: () => connect(false) },
    { label: "强制重装", icon: <RotateCcw size={14} />, disabled: !connectable, action: () => connect(true) },
    {
      label: "打开远端窗口",
      icon: <AppWindow size={14} />,
      disabled: !entry,
      action: () => entry && void ops.connect.openRemoteWindow(entry.remoteUrl, profile.id, `Orvane Dev - ${entry.profileName}`),
    },
    {
      label: "外部浏览器打开",
      icon: <ExternalLink size={14} />,
      disabled: !entry,
      // A failure is not shown; it reaches the page's rejection report.
      action: () => entry && void invoke("open_external_url", { url: entry.remoteUrl }),
    },
    { label: "复制地址", icon: <Copy size={14} />, disabled: !address, action: () => void ops.profile.copyText(address, "地址") },
    { label: "断开隧道", icon: <Link2Off size={14} />, disabled: !entry, action: () => void ops.connect.disconnectProfile(profile.id) },
    {
      label: "删除配置",
      icon: <Trash2 size={14} />,
      danger: true,
      disabled: core.profiles.ref.current.length <= 1,
      action: () => void ops.profile.deleteProfile(profile.id),
    },
  ];
}
