// The connection workbench against a recording bridge: which command and
// arguments each button sends, what a successful connect does next, and
// that progress lines and busy states stay with the right profile when two
// connects overlap.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/page_harness.mjs";
import { KEYS, WEB_PASSWORD_KEY, cfg, consoleText, launch, localProfile, openView, selectInSshView, sshProfile, stored } from "./support/fixtures.mjs";

let h;
before(async () => (h = await startHarness()));
after(async () => h?.stop());

const box = sshProfile("p1", "box", { host: "box", username: "root", password: "pw1", localPort: 32777 });
const web = sshProfile("p2", "web", { host: "web", username: "deploy", localPort: 32778 });
const withAuth = { [KEYS.auth]: '{"username":"admin"}' };
const webSecret = { secret_get: { byArg: "key", values: { [WEB_PASSWORD_KEY]: "adminpw", "orvane-dev-ssh-password:p1": "pw1" } } };
const expectedCfg = (extra) => ({
  host: "box", port: 22, username: "root", password: "pw1", privateKey: null, installRoot: "~/.orvane-dev",
  remotePort: 8787, localPort: 32777, authUsername: "admin", authPassword: "adminpw", ...extra,
});
const workbenchButton = (page, name) => page.getByRole("toolbar", { name: "连接" }).getByRole("button", { name, exact: true });

test("快速连接: connect_and_launch with the profile list, then the window, the profile sync and the team-space push", async () => {
  const t = await h.openPage({
    storage: stored([box, web], "p1", withAuth),
    answers: {
      ...webSecret,
      connect_and_launch: { value: launch(32777) },
      team_space_desktop_token: { value: "dtok" },
      team_space_push_snapshot_to_remote: { value: { synced_items: 3, synced_installed: 1, status: 200 } },
      sync_orvane_ssh_profiles: { value: { synced: 2, reachable: 1, unreachable: 1 } },
    },
  });
  await t.waitForCall("secret_get", 3);
  await openView(t.page, "会话");
  await workbenchButton(t.page, "快速连接").click();
  await t.waitForCall("team_space_push_snapshot_to_remote");
  await t.page.getByTestId("console-lines").getByText("team-space sync 已推送 3 个个人资产 + 1 个团队安装").waitFor();
  const [connect] = await t.calls("connect_and_launch");
  assert.deepEqual(connect.args.cfg, expectedCfg());
  assert.equal(connect.args.forceRedeploy, false);
  assert.deepEqual(connect.args.profiles.map((p) => [p.name, p.kind, p.config.host, p.config.authUsername, p.config.authPassword]), [
    ["box", "ssh", "box", "admin", "adminpw"],
    ["web", "ssh", "web", "admin", "adminpw"],
  ]);
  assert.deepEqual((await t.calls("open_remote_window")).map((c) => c.args), [
    { req: { url: "http://127.0.0.1:32777/?desktop_token=tok", label: "remote-p1", title: "Orvane Dev - box" } },
  ]);
  const [sync] = await t.calls("sync_orvane_ssh_profiles");
  assert.equal(sync.args.baseUrl, "http://127.0.0.1:32777/");
  assert.equal(sync.args.profiles.length, 2);
  assert.deepEqual((await t.calls("team_space_push_snapshot_to_remote")).map((c) => c.args), [{ baseUrl: "http://127.0.0.1:32777/", desktopToken: "dtok" }]);
  const text = await consoleText(t.page);
  assert.match(text, /^开始连接到远端（使用现有服务）\.\.\./);
  assert.match(text, /已同步 2 个 SSH 机器到 Orvane，检测成功 1 个，失败 1 个/);
  assert.equal(await t.page.getByTestId("status-text").textContent(), "已连接 box");
  const storage = await t.storage();
  assert.equal(JSON.parse(storage[KEYS.connections]).p1.remoteUrl, "http://127.0.0.1:32777/?desktop_token=tok");
  assert.ok(Number(JSON.parse(storage[KEYS.lastConnected]).p1) > 0);

  // Then: disconnect sends the entry's local port and logs.
  await workbenchButton(t.page, "断开").click();
  await t.page.getByTestId("console-lines").getByText("已断开 box").waitFor();
  assert.deepEqual((await t.calls("disconnect_tunnel")).map((c) => c.args), [{ localPort: 32777 }]);
  assert.equal(await t.page.getByTestId("status-text").textContent(), "未连接");
  await t.close();
});

test("升级远端 and 强制重装 send upgrade_remote_server without a profile list; 本机重装 sends connect_local_service", async () => {
  const t = await h.openPage({
    storage: stored([box, localProfile()], "p1", withAuth),
    answers: { ...webSecret, upgrade_remote_server: { error: "升级任务执行失败: no route" }, connect_local_service: { error: "本机服务任务执行失败: x" } },
  });
  await t.waitForCall("secret_get", 3);
  await openView(t.page, "会话");
  await workbenchButton(t.page, "升级远端").click();
  await t.waitForCall("upgrade_remote_server");
  await t.page.getByTestId("console-error").getByText("升级任务执行失败: no route").waitFor();
  await workbenchButton(t.page, "强制重装").click();
  await t.waitForCall("upgrade_remote_server", 2);
  assert.deepEqual((await t.calls("upgrade_remote_server")).map((c) => c.args), [
    { cfg: expectedCfg(), forceRedeploy: false },
    { cfg: expectedCfg(), forceRedeploy: true },
  ]);
  await t.page.getByTestId("console-lines").getByText("开始连接并强制重新部署远端 Orvane Dev...").waitFor();

  await selectInSshView(t.page, "loc");
  await openView(t.page, "会话");
  await workbenchButton(t.page, "本机重装").waitFor();
  assert.equal(await workbenchButton(t.page, "升级远端").count(), 0);
  await workbenchButton(t.page, "本机重装").click();
  await t.waitForCall("connect_local_service");
  const [local] = await t.calls("connect_local_service");
  assert.deepEqual(local.args.cfg, { installRoot: "~/.orvane-dev-local", localPort: 8787, authUsername: "admin", authPassword: "adminpw" });
  assert.equal(local.args.forceRedeploy, true);
  assert.deepEqual(local.args.profiles.map((p) => p.kind), ["ssh", "local"]);
  await t.page.getByTestId("console-lines").getByText("开始强制重新部署本机 Orvane Dev...").waitFor();
  await workbenchButton(t.page, "本机启动").click();
  await t.waitForCall("connect_local_service", 2);
  assert.equal((await t.calls("connect_local_service"))[1].args.forceRedeploy, false);
  await t.page.getByTestId("console-lines").getByText("开始启动本机 Orvane Dev...").waitFor();
  assert.equal(await t.calls("connect_and_launch").then((c) => c.length), 0);
  await t.close();
});

test("a failed reconnect keeps the old entry and shows the error", async () => {
  const entry = { ...launch(32777), profileId: "p1", profileName: "box", remoteUrl: launch(32777).embedUrl };
  const t = await h.openPage({
    storage: stored([box], "p1", { [KEYS.connections]: JSON.stringify({ p1: entry }) }),
    answers: {
      cached_connection_status: { value: { localPort: 32777, remotePort: 8787, installRoot: "/r", url: entry.url, embedUrl: entry.embedUrl } },
      connect_and_launch: { error: "SSH 认证失败，请检查 SSH 配置。" },
    },
  });
  await openView(t.page, "会话");
  await t.page.getByTestId("console-lines").getByText(/已从桌面缓存恢复连接入口/).waitFor();
  await workbenchButton(t.page, "快速连接").click();
  await t.page.getByTestId("console-error").getByText("SSH 认证失败，请检查 SSH 配置。").waitFor();
  assert.equal(await t.page.getByTestId("status-text").textContent(), "已连接 box");
  assert.equal(await t.calls("open_remote_window").then((c) => c.length), 0);
  await t.close();
});

test("two overlapping connects: progress lines and busy state stay with the connect still running", async () => {
  const t = await h.openPage({
    storage: stored([box, web], "p1"),
    answers: { connect_and_launch: { defer: true } },
  });
  await t.waitForCall("load_desktop_config");
  await openView(t.page, "会话");
  await workbenchButton(t.page, "快速连接").click(); // p1
  await t.waitForPending("connect_and_launch");
  await selectInSshView(t.page, "p2");
  // The profile menu may start another profile while one connects.
  await t.page.getByTestId("profile-row-p2").click({ button: "right" });
  await t.page.getByRole("menuitem", { name: "连接并启动" }).click();
  await t.waitForCall("connect_and_launch", 2);
  await selectInSshView(t.page, "p1");

  await t.fire("desktop-log", "p2 line while both run");
  await t.settle("connect_and_launch", { value: launch(32777) }); // p1 ends first
  await t.waitForCall("open_remote_window");
  await t.fire("desktop-log", "p2 line after p1 ended");

  // p1 is active and connected; p2 still connects and got both lines.
  await openView(t.page, "会话");
  const p1Text = await consoleText(t.page);
  assert.doesNotMatch(p1Text, /p2 line/);
  assert.equal(await t.page.getByTestId("topbar-connect").textContent(), "连接中");
  await selectInSshView(t.page, "p2");
  assert.equal(await t.page.getByTestId("ssh-connect").textContent(), "连接中");
  assert.equal(await t.page.getByTestId("profile-row-p2").locator(".profile-dot").getAttribute("aria-label"), "连接中");
  await openView(t.page, "会话");
  const p2Text = await consoleText(t.page);
  assert.match(p2Text, /p2 line while both run\np2 line after p1 ended/);

  await t.settle("connect_and_launch", { error: "later failure" });
  await t.page.getByTestId("console-error").getByText("later failure").waitFor();
  assert.equal(await t.page.getByTestId("topbar-connect").textContent(), "重连");
  // With no connect running, lines go to the active profile.
  await t.fire("desktop-log", "idle line");
  await t.page.getByTestId("console-lines").getByText(/idle line$/).waitFor();
  await t.close();
});

test("opening an existing service by URL uses the proxy port 32877 and the window remote-manual", async () => {
  const t = await h.openPage({
    storage: stored([box], "p1"),
    answers: { open_service_proxy: { value: { url: "http://127.0.0.1:32877/", embedUrl: "http://127.0.0.1:32877/?desktop_token=t", localPort: 32877 } } },
  });
  await openView(t.page, "SSH");
  await t.page.locator("#manual-url").fill("http://10.0.0.5:8787/");
  await t.page.locator("#manual-url").press("Enter");
  await t.page.getByTestId("manual-status").getByText("已通过本地代理打开 http://10.0.0.5:8787/").waitFor();
  assert.deepEqual((await t.calls("open_service_proxy")).map((c) => c.args), [{ url: "http://10.0.0.5:8787/", localPort: 32877 }]);
  assert.deepEqual((await t.calls("open_remote_window")).map((c) => c.args), [
    { req: { url: "http://127.0.0.1:32877/?desktop_token=t", label: "remote-manual", title: "Orvane Dev - 已有服务" } },
  ]);
  await t.setAnswer("open_service_proxy", { error: "已有服务只支持 http/https 地址" });
  await t.page.locator("#manual-url").fill("ftp://x/");
  await t.page.getByRole("button", { name: "打开", exact: true }).click();
  await t.page.getByTestId("manual-status").getByText("打开失败：已有服务只支持 http/https 地址").waitFor();
  await t.page.getByTestId("profile-error").getByText("已有服务只支持 http/https 地址").waitFor();

  // The proxy opens but the window does not: the failure shows here, not as success.
  await t.setAnswer("open_service_proxy", { value: { url: "http://127.0.0.1:32877/", embedUrl: "", localPort: 32877 } });
  await t.setAnswer("open_remote_window", { error: "窗口创建失败" });
  await t.page.locator("#manual-url").fill("http://10.0.0.6:8787/");
  await t.page.getByRole("button", { name: "打开", exact: true }).click();
  await t.page.getByTestId("manual-status").getByText("打开失败：窗口创建失败").waitFor();
  await t.page.getByTestId("profile-error").getByText("窗口创建失败").waitFor();
  assert.equal((await t.calls("open_remote_window")).at(-1).args.req.url, "http://127.0.0.1:32877/");
  await t.close();
});

test("with push-on-connect off a connect skips the team-space push; a profile without name titles the window by user@host", async () => {
  const t = await h.openPage({
    storage: stored([sshProfile("a b.c", "named", { host: "h", username: "root" })], "a b.c", { [KEYS.pushOnConnect]: "0" }),
    answers: { connect_and_launch: { value: launch(32777) }, sync_orvane_ssh_profiles: { value: { synced: 0, reachable: 5, unreachable: 0 } } },
  });
  await t.waitForCall("load_desktop_config");
  await openView(t.page, "SSH");
  await t.page.locator("#field-name").fill("");
  await openView(t.page, "会话");
  await workbenchButton(t.page, "快速连接").click();
  await t.page.getByTestId("console-lines").getByText("team-space sync 已跳过（自动推送已关闭）").waitFor();
  await t.page.getByTestId("console-lines").getByText("没有可同步的 SSH 机器").waitFor();
  assert.deepEqual((await t.calls("open_remote_window"))[0].args.req, {
    url: "http://127.0.0.1:32777/?desktop_token=tok", label: "remote-a-b-c", title: "Orvane Dev - root@h",
  });
  assert.equal((await t.calls("team_space_desktop_token")).length, 0);
  await t.close();
});

test("the console's 展开/收起 toggle: shown in a narrow desktop window, where it gives the console most of the height", async () => {
  const cases = [
    [1100, 860, true],
    [1600, 900, false],
  ];
  for (const [width, height, shown] of cases) {
    const t = await h.openPage({ storage: stored([box], "p1"), viewport: { width, height } });
    await openView(t.page, "会话");
    // The workbench's code loads on first use: its console first, then the look.
    await t.page.getByRole("region", { name: "控制台" }).waitFor();
    const toggle = t.page.getByRole("button", { name: "展开" });
    assert.equal(await toggle.isVisible(), shown, `${width}x${height}`);
    if (shown) {
      const consoleBox = t.page.getByRole("region", { name: "控制台" });
      const before = (await consoleBox.boundingBox()).height;
      await toggle.click();
      await t.page.getByRole("button", { name: "收起" }).waitFor();
      assert.ok((await consoleBox.boundingBox()).height > before + 100, "expanded is taller");
    }
    await t.close();
  }
});
