// The mobile layout's primary connect button (header, home, files and SSH
// pages): connects the active profile; disabled while any connect runs or
// when the active profile cannot connect. Props: app; busyLabel, the label
// while busy (the home page's card says "连接中", the others keep theirs).
import { Play } from "lucide-react";
import type { AppModel } from "../../appModel";
import { Spinner } from "../../components/Spinner";

export function ConnectButton({ app, busyLabel }: { app: AppModel; busyLabel?: string }) {
  const label = app.activeConnection ? "重连" : "连接";
  return (
    <button type="button" className="btn btn-primary mobile-touch" disabled={app.busy || !app.canConnect} onClick={() => app.onConnect()}>
      {app.busy ? <Spinner size={16} /> : <Play size={16} aria-hidden />}
      {app.busy && busyLabel ? busyLabel : label}
    </button>
  );
}
