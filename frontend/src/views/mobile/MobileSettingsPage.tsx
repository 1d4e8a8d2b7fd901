// The mobile page "settings": the section tabs above SettingsView in its
// mobile form (no desktop updater). Props: app (AppModel), accountSection,
// cloudHostsSection (passed on). Stateless.
import type { ReactNode } from "react";
import type { AppModel } from "../../appModel";
import { MOBILE_SETTINGS_TABS } from "../../layout";
import { SettingsView } from "../SettingsView";

export function MobileSettingsPage({
  app,
  accountSection,
  cloudHostsSection,
}: {
  app: AppModel;
  accountSection?: ReactNode;
  cloudHostsSection?: ReactNode;
}) {
  return (
    <div className="mobile-page-body">
      <div className="mobile-tabs" role="tablist" aria-label="设置">
        {MOBILE_SETTINGS_TABS.map((tab) => (
          <button
            key={tab.id}
            type="button"
            role="tab"
            aria-selected={tab.id === app.settingsTab}
            className={`mobile-tab${tab.id === app.settingsTab ? " active" : ""}`}
            onClick={() => app.setSettingsTab(tab.id)}
          >
            {tab.label}
          </button>
        ))}
      </div>
      <SettingsView app={app} mobile accountSection={accountSection} cloudHostsSection={cloudHostsSection} />
    </div>
  );
}
