// The mobile page "explorer": the session strip above the remote file
// browser. Props: app (AppModel); fileBrowser (enabled) => the browser,
// enabled only for a connected SSH profile. Stateless.
import type { ReactNode } from "react";
import { ExternalLink, Unplug } from "lucide-react";
import type { AppModel } from "../../appModel";
import { ConnectButton } from "./ConnectButton";

export function MobileExplorerPage({ app, fileBrowser }: { app: AppModel; fileBrowser?: (enabled: boolean) => ReactNode }) {
  const connected = Boolean(app.activeConnection);
  const enabled = app.activeProfile?.kind === "ssh" && connected;
  return (
    <div className="mobile-page-body mobile-explorer">
      <div className="mobile-actions mobile-session-strip">
        <ConnectButton app={app} />
        <button type="button" className="btn mobile-touch" disabled={!connected} onClick={() => app.onOpenRemoteWindow()}>
          <ExternalLink size={16} aria-hidden />
          打开 Orvane
        </button>
        <button type="button" className="btn mobile-touch" disabled={!connected} onClick={() => app.onDisconnect()}>
          <Unplug size={16} aria-hidden />
          断开
        </button>
      </div>
      <div className="mobile-file-browser">{fileBrowser?.(enabled)}</div>
    </div>
  );
}
