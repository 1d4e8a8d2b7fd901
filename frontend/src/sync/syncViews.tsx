// The home view with the sync account's parts filled in, for the navigation
// entry (which hands views only `app`). The settings view's counterpart is
// settingsWithSync.tsx, loaded only when the settings are opened.
import type { AppModel } from "../appModel";
import { HomeView } from "../views/HomeView";

export function HomeWithSync({ app }: { app: AppModel }) {
  const sync = app.sync;
  if (!sync) return <HomeView app={app} />;
  return <HomeView app={app} sync={{ account: sync.account, phase: sync.accountPhase, cloudHostCount: sync.syncHostsList.length }} />;
}
