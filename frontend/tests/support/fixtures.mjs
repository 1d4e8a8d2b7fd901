// Stored states and small page helpers shared by the shell's page tests.
export const KEYS = {
  profiles: "orvane-dev-desktop-ssh-profiles",
  active: "orvane-dev-desktop-active-profile",
  connections: "orvane-dev-desktop-connections",
  config: "orvane-dev-desktop-config",
  lastConnected: "orvane-dev-desktop-last-connected",
  auth: "orvane-dev-desktop-global-orvane-auth",
  authFallback: "orvane-dev-desktop-global-orvane-auth-password-fallback",
  pushOnConnect: "orvane-dev.team-space.push-on-connect",
};

export const WEB_PASSWORD_KEY = "orvane-dev-global-orvane-auth-password";
export const sshKey = (id) => `orvane-dev-ssh-password:${id}`;

export function cfg(extra = {}) {
  return {
    host: "", port: 22, username: "", password: "", privateKey: "", installRoot: "~/.orvane-dev",
    remotePort: 8787, localPort: 32777, authUsername: "", authPassword: "", ...extra,
  };
}

export const sshProfile = (id, name, extra = {}) => ({ id, name, kind: "ssh", config: cfg(extra) });
export const localProfile = (id = "loc") => ({
  id, name: "本机服务", kind: "local",
  config: cfg({ host: "localhost", username: "local", localPort: 8787, installRoot: "~/.orvane-dev-local" }),
});

export function stored(profiles, active = profiles[0]?.id, extra = {}) {
  return { [KEYS.profiles]: JSON.stringify(profiles), [KEYS.active]: active, ...extra };
}

export const launch = (port, token = "tok") => ({
  url: `http://127.0.0.1:${port}/`,
  embedUrl: `http://127.0.0.1:${port}/?desktop_token=${token}`,
  localPort: port,
  remotePort: 8787,
  installRoot: "/home/u/.orvane-dev",
  log: "service reused",
});

// Switches the desktop frame to a view by its navigation label.
export async function openView(page, label) {
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: label, exact: true }).click();
}

export async function selectInSshView(page, id) {
  await openView(page, "SSH");
  await page.getByTestId(`profile-row-${id}`).locator(".profile-row-main").click();
}

export const consoleText = (page) => page.getByTestId("console-lines").textContent();
