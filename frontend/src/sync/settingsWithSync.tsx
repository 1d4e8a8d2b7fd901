// The settings view with the sync account's sections filled in, for the
// navigation entry (which hands views only `app`). A file of its own, apart
// from the home view's, so the settings code loads only with the settings.
import type { AppModel } from "../appModel";
import { AccountSection } from "../views/AccountSection";
import { CloudHostsSection } from "../views/CloudHostsSection";
import { SettingsView } from "../views/SettingsView";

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
