// The home and settings views with the sync account's parts filled in, for
// the navigation entries (which hand views only `app`).
import type { AppModel } from "../appModel";
import { AccountSection } from "../views/AccountSection";
import { CloudHostsSection } from "../views/CloudHostsSection";
import { HomeView } from "../views/HomeView";
import { SettingsView } from "../views/SettingsView";

export function HomeWithSync({ app }: { app: AppModel }) {
  const sync = app.sync;
  if (!sync) return <HomeView app={app} />;
  return <HomeView app={app} sync={{ account: sync.account, phase: sync.accountPhase, cloudHostCount: sync.syncHostsList.length }} />;
}

export function SettingsWithSync({ app }: { app: AppModel }) {
  const sync = app.sync;
  if (!sync) return <SettingsView app={app} />;
  return (
    <SettingsView
      app={app}
      accountSection={<AccountSection sync={sync} onOpenLog={app.onOpenLog} />}
      cloudHostsSection={<CloudHostsSection sync={sync} app={app} />}
    />
  );
}
