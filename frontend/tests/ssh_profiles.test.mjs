// The SSH profile views against a recording bridge: the ssh-config import
// (add, update, skip, duplicates, edits made while it reads), adding
// profiles, and deleting one (confirmation, tunnel, terminal, secret).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/page_harness.mjs";
import { KEYS, cfg, launch, localProfile, openView, selectInSshView, sshKey, sshProfile, stored } from "./support/fixtures.mjs";

let h;
before(async () => (h = await startHarness()));
after(async () => h?.stop());

const host = (alias, hostName, user = null, port = null, identityFile = null) => ({ alias, hostName, user, port, identityFile });
const one = sshProfile("p1", "one", { host: "other1", username: "u", localPort: 32777 });
const two = sshProfile("p2", "two", { host: "Box", username: "Root", privateKey: "~/.ssh/old", localPort: 32778 });
const storedProfiles = async (t) => JSON.parse((await t.storage())[KEYS.profiles]);
const sideButton = (page, title) => page.getByRole("button", { name: title, exact: true });

test("import: adds, offers updates, skips, handles duplicates, then applies the updates", async () => {
  const hosts = [
    host("web", "h1", "deploy"),
    host("box", "box", "root", 22, "~/.ssh/new"), // matches "two" by host, user and port
    host("dup", "h1", "deploy"), // duplicate of "web" in this import, same key: skipped
    host("lh", "localhost", "local", null, "~/.ssh/k"), // the local profile: skipped
  ];
  const t = await h.openPage({
    storage: stored([localProfile(), one, two], "p1"),
    answers: { import_local_ssh_hosts: { value: hosts }, sync_orvane_ssh_profiles: { value: { synced: 1, reachable: 1, unreachable: 0 } } },
  });
  await t.waitForCall("load_desktop_config");
  await openView(t.page, "SSH");
  await sideButton(t.page, "导入本机 SSH 配置").click();
  await t.page.getByTestId("import-status").getByText("已新增 1 个，发现 1 个可更新，跳过 2 个").waitFor();
  const list = await storedProfiles(t);
  assert.deepEqual(list.map((p) => p.name), ["本机服务", "one", "two", "web"]);
  const added = list[3];
  assert.deepEqual([added.config.host, added.config.port, added.config.username, added.config.privateKey, added.config.localPort], ["h1", 22, "deploy", "", 32780]); // 32777 + 3 profiles before the import
  // The first added profile becomes active.
  await t.page.getByRole("heading", { name: "web" }).waitFor();
  const box = t.page.getByTestId("import-updates");
  assert.match(await box.textContent(), /two/);
  assert.match(await box.textContent(), /主机: Box → box/);
  assert.match(await box.textContent(), /私钥: ~\/\.ssh\/old → ~\/\.ssh\/new/);

  await box.getByRole("button", { name: "应用更新" }).click();
  await t.page.getByTestId("import-status").getByText("已更新 1 个已有连接，正在同步到 Orvane").waitFor();
  const updated = (await storedProfiles(t)).find((p) => p.id === "p2");
  assert.deepEqual([updated.config.host, updated.config.username, updated.config.privateKey], ["box", "root", "~/.ssh/new"]);
  assert.equal(await t.page.getByTestId("import-updates").count(), 0);
  // No profile was connected, so nothing was synchronised.
  assert.equal((await t.calls("sync_orvane_ssh_profiles")).length, 0);
  await t.close();
});

test("import: nothing found, nothing new, and a failure", async () => {
  const t = await h.openPage({ storage: stored([one], "p1"), answers: { import_local_ssh_hosts: { value: [] } } });
  await openView(t.page, "SSH");
  await sideButton(t.page, "导入本机 SSH 配置").click();
  await t.page.getByTestId("import-status").getByText("未发现可导入的 SSH Host").waitFor();

  await t.setAnswer("import_local_ssh_hosts", { value: [host("x", "other1", "u")] });
  await sideButton(t.page, "导入本机 SSH 配置").click();
  await t.page.getByTestId("import-status").getByText("没有新增连接，跳过 1 个").waitFor();

  await t.setAnswer("import_local_ssh_hosts", { error: "读取 SSH 配置失败: /home/u/.ssh/config: denied" });
  await sideButton(t.page, "导入本机 SSH 配置").click();
  await t.page.getByTestId("import-status").getByText("导入失败：读取 SSH 配置失败: /home/u/.ssh/config: denied").waitFor();
  await t.page.getByTestId("profile-error").getByText("读取 SSH 配置失败: /home/u/.ssh/config: denied").waitFor();
  assert.equal((await storedProfiles(t)).length, 1);
  await t.close();
});

test("import: edits, additions and deletions made while the import reads survive it", async () => {
  const t = await h.openPage({
    storage: stored([one, two], "p1"),
    answers: { import_local_ssh_hosts: { defer: true }, "plugin:dialog|message": { value: "删除" } },
  });
  await t.waitForCall("load_desktop_config");
  await openView(t.page, "SSH");
  await sideButton(t.page, "导入本机 SSH 配置").click();
  await t.waitForPending("import_local_ssh_hosts");
  assert.equal(await sideButton(t.page, "导入本机 SSH 配置").isDisabled(), true);
  // Meanwhile: edit the active profile, add one, delete "two".
  await t.page.locator("#field-name").fill("renamed");
  await t.page.locator("#field-host").fill("edited.host");
  await sideButton(t.page, "新增连接").click();
  await selectInSshView(t.page, "p2");
  await t.page.getByRole("button", { name: "删除", exact: true }).click();
  await t.page.waitForFunction(() => !localStorage.getItem("orvane-dev-desktop-ssh-profiles").includes('"p2"'));

  await t.settle("import_local_ssh_hosts", { value: [host("new", "h9", "x")] });
  await t.page.getByTestId("import-status").getByText("已新增 1 个，发现 0 个可更新，跳过 0 个").waitFor();
  const list = await storedProfiles(t);
  assert.deepEqual(list.map((p) => p.name), ["renamed", "新连接 3", "new"]);
  assert.equal(list[0].config.host, "edited.host");
  // Ports: 32777 (one), 32779 (新连接 3: 32777 + 2), the import's first host from 32777 + 2.
  assert.deepEqual(list.map((p) => p.config.localPort), [32777, 32779, 32780]);
  await t.close();
});

test("adding profiles: 新连接 N with the next free port, the local service first and only once", async () => {
  const t = await h.openPage({ storage: stored([sshProfile("a", "a", { host: "a", localPort: 8787 }), sshProfile("b", "b", { host: "b", localPort: 32777 })], "a") });
  await openView(t.page, "SSH");
  await sideButton(t.page, "新增连接").click();
  await t.page.getByRole("heading", { name: "新连接 3" }).waitFor();
  assert.equal(await t.page.locator("#field-localPort").inputValue(), "32779");
  await sideButton(t.page, "新增本机服务").click();
  await t.page.getByRole("heading", { name: "本机服务" }).waitFor();
  assert.equal(await t.page.locator("#manual-url").inputValue(), "http://127.0.0.1:8787/");
  await selectInSshView(t.page, "a");
  await sideButton(t.page, "新增本机服务").click();
  await t.page.getByRole("heading", { name: "本机服务" }).waitFor();
  const list = await storedProfiles(t);
  assert.deepEqual(list.map((p) => [p.name, p.kind]), [["本机服务", "local"], ["a", "ssh"], ["b", "ssh"], ["新连接 3", "ssh"]]);
  // The local profile's form has only its three fields.
  assert.deepEqual(await t.page.locator(".profile-form label").allTextContents(), ["连接名称", "安装目录", "服务端口"]);
  await t.close();
});

test("deleting: cancelled changes nothing; confirmed ends the tunnel, the terminal and the stored password", async () => {
  const entry = { ...launch(32777), profileId: "p1", profileName: "one", remoteUrl: launch(32777).embedUrl };
  const t = await h.openPage({
    storage: stored([one, two], "p1", { [KEYS.connections]: JSON.stringify({ p1: entry }) }),
    answers: {
      "plugin:dialog|message": { value: "取消" },
      cached_connection_status: { value: { localPort: 32777, remotePort: 8787, installRoot: "/r", url: entry.url, embedUrl: entry.embedUrl } },
      secret_get: { byArg: "key", values: { [sshKey("p1")]: "pw" } },
    },
  });
  await t.waitForCall("cached_connection_status");
  await openView(t.page, "SSH");
  await t.page.getByRole("button", { name: "删除", exact: true }).click();
  await t.waitForCall("plugin:dialog|message");
  const [dialog] = await t.calls("plugin:dialog|message");
  assert.deepEqual(dialog.args, {
    message: "确定删除「one」吗？本地 SSH 配置会移除；如果当前有隧道，也会先断开。",
    title: "删除 SSH 配置",
    kind: "warning",
    okLabel: "删除",
    cancelLabel: "取消",
  });
  await t.page.waitForTimeout(100);
  assert.equal((await storedProfiles(t)).length, 2);
  assert.equal((await t.calls("disconnect_tunnel")).length + (await t.calls("stop_ssh_terminal")).length, 0);

  // A failed disconnect keeps the profile and stops nothing.
  await t.setAnswer("plugin:dialog|message", { value: "删除" });
  await t.setAnswer("disconnect_tunnel", { error: "desktop tunnels state lock poisoned" });
  await t.page.getByRole("button", { name: "删除", exact: true }).click();
  await t.page.getByTestId("profile-error").getByText("desktop tunnels state lock poisoned").waitFor();
  assert.equal((await storedProfiles(t)).length, 2);
  assert.equal((await t.calls("stop_ssh_terminal")).length, 0);

  await t.setAnswer("disconnect_tunnel", { value: null });
  await t.page.getByRole("button", { name: "删除", exact: true }).click();
  await t.page.getByRole("heading", { name: "two" }).waitFor();
  await t.waitForCall("secret_del");
  assert.deepEqual((await t.calls("disconnect_tunnel")).map((c) => c.args).at(-1), { localPort: 32777 });
  assert.deepEqual((await t.calls("stop_ssh_terminal")).map((c) => c.args), [{ id: "ssh-p1" }]);
  assert.ok((await t.calls("secret_del")).some((c) => c.args.key === sshKey("p1")));
  assert.deepEqual((await storedProfiles(t)).map((p) => p.id), ["p2"]);
  assert.deepEqual(JSON.parse((await t.storage())[KEYS.connections]), {});
  // The last profile cannot be deleted.
  assert.equal(await t.page.getByRole("button", { name: "删除", exact: true }).isDisabled(), true);
  await t.close();
});

test("the profile menu: connect entries, copy address and disabled items", async () => {
  const t = await h.openPage({ storage: stored([sshProfile("p1", "one", { host: "h", username: "root", port: 0 }), sshProfile("p2", "empty")], "p1") });
  await openView(t.page, "SSH");
  await t.page.getByTestId("profile-row-p2").click({ button: "right" });
  const item = (name) => t.page.getByRole("menuitem", { name, exact: true });
  assert.deepEqual(await t.page.getByRole("menuitem").allTextContents(), ["选择配置", "连接并启动", "强制重装", "打开远端窗口", "外部浏览器打开", "复制地址", "断开隧道", "删除配置"]);
  assert.equal(await item("连接并启动").isDisabled(), true);
  assert.equal(await item("复制地址").isDisabled(), true);
  await t.page.keyboard.press("Escape");
  await t.page.getByTestId("profile-row-p1").click({ button: "right" });
  await item("复制地址").click();
  await openView(t.page, "会话");
  await t.page.getByTestId("console-lines").getByText("已复制地址").waitFor();
  assert.equal(await t.page.evaluate(() => navigator.clipboard.readText()), "root@h:22");
  await t.close();
});

test("the menu's \"删除配置\" is red while it can delete, and drawn like any disabled item for the last profile", async () => {
  const withHost = sshProfile("p1", "one", { host: "h", username: "root" });
  for (const [profiles, disabled, colour] of [
    [[withHost, sshProfile("p2", "empty")], false, "--danger"],
    [[withHost], true, "--text-disabled"],
  ]) {
    const t = await h.openPage({ storage: stored(profiles, "p1") });
    await openView(t.page, "SSH");
    await t.page.getByTestId("profile-row-p1").click({ button: "right" });
    const item = t.page.getByRole("menuitem", { name: "删除配置", exact: true });
    assert.equal(await item.isDisabled(), disabled);
    const drawn = await item.evaluate((e) => getComputedStyle(e).color);
    const wanted = await t.page.evaluate((name) => {
      const probe = document.body.appendChild(document.createElement("span"));
      probe.style.color = `var(${name})`;
      const value = getComputedStyle(probe).color;
      probe.remove();
      return value;
    }, colour);
    assert.equal(drawn, wanted, `${profiles.length} profile(s): ${colour}`);
    await t.close();
  }
});

test("by keyboard: Enter selects a profile row and connects the selected one; the menu key opens its menu, arrows move, Escape returns the focus", async () => {
  const t = await h.openPage({ storage: stored([one, two], "p1"), answers: { connect_and_launch: { defer: true } } });
  await t.waitForCall("load_desktop_config");
  await openView(t.page, "SSH");
  const rowButton = t.page.getByTestId("profile-row-p2").locator(".profile-row-main");
  await rowButton.focus();
  await t.page.keyboard.press("Enter");
  await t.page.getByRole("heading", { name: "two" }).waitFor();
  assert.equal((await t.calls("connect_and_launch")).length, 0, "the first Enter only selects");
  await t.page.keyboard.press("Enter");
  await t.waitForCall("connect_and_launch");
  assert.equal((await t.calls("connect_and_launch"))[0].args.cfg.host, "Box");

  await t.page.keyboard.press("Shift+F10");
  const menu = t.page.getByRole("menu", { name: "two" });
  await menu.waitFor();
  const focused = () => t.page.evaluate(() => document.activeElement?.textContent ?? "");
  assert.equal(await focused(), "选择配置");
  await t.page.keyboard.press("ArrowUp");
  assert.equal(await focused(), "删除配置", "ArrowUp from the first wraps to the last enabled item");
  await t.page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "选择配置");
  await t.page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });
  assert.equal(await rowButton.evaluate((el) => el === document.activeElement), true);
  await t.close();
});

test("the status lines of the SSH view keep their room while empty, so nothing below moves when they fill", async () => {
  const t = await h.openPage({
    storage: stored([one], "p1"),
    answers: { import_local_ssh_hosts: { value: [] }, open_service_proxy: { error: "拒绝连接" } },
  });
  await openView(t.page, "SSH");
  const heights = () =>
    Promise.all(["import-status", "manual-status"].map((id) => t.page.getByTestId(id).evaluate((el) => el.getBoundingClientRect().height)));
  const before = await heights();
  assert.ok(before.every((px) => px > 0), `reserved: ${before}`);
  await sideButton(t.page, "导入本机 SSH 配置").click();
  await t.page.getByTestId("import-status").getByText("未发现可导入的 SSH Host").waitFor();
  await t.page.getByRole("button", { name: "打开", exact: true }).click();
  await t.page.getByTestId("manual-status").getByText("打开失败：拒绝连接").waitFor();
  assert.deepEqual(await heights(), before);
  await t.close();
});

test("a long import error, one word of 400 characters, wraps inside its card at the desktop and the mobile size", async () => {
  const longPath = "/home/u/" + "very_long_folder_name_".repeat(18) + "config";
  assert.equal(longPath.length, 410);
  const message = `读取 SSH 配置失败: ${longPath}`;
  const t = await h.openPage({ storage: stored([one], "p1"), answers: { import_local_ssh_hosts: { error: message } } });
  await openView(t.page, "SSH");
  await sideButton(t.page, "导入本机 SSH 配置").click();
  // The same error in the desktop view and, after a resize, on the mobile page.
  const sizes = [
    { width: 1280, height: 860, error: '[data-testid="profile-error"]', card: ".card", view: ".ssh-view", main: ".main-area" },
    { width: 390, height: 844, error: ".mobile-error", card: ".mobile-card", view: ".mobile-page-body", main: ".mobile-page" },
  ];
  for (const { width, height, ...sel } of sizes) {
    await t.page.setViewportSize({ width, height });
    await t.page.locator(sel.error).getByText(longPath, { exact: false }).waitFor();
    // The error's extent is that of its text, which may run past its own box.
    const box = await t.page.locator(sel.error).evaluate((e, s) => {
      const right = (el) => el.getBoundingClientRect().right;
      const text = document.createRange();
      text.selectNodeContents(e);
      const main = e.closest(s.main);
      return {
        error: Math.max(right(e), ...[...text.getClientRects()].map((r) => r.right)),
        card: right(e.closest(s.card)),
        view: right(e.closest(s.view)),
        scroll: main.scrollWidth,
        client: main.clientWidth,
      };
    }, sel);
    const size = `${width} × ${height}`;
    assert.ok(box.error <= box.card, `${size}: the error ends at ${box.error}, its card at ${box.card}`);
    assert.ok(box.card <= box.view, `${size}: the card ends at ${box.card}, the view at ${box.view}`);
    assert.equal(box.scroll, box.client, `${size}: the main area scrolls ${box.scroll - box.client} px sideways`);
  }
  await t.close();
});
