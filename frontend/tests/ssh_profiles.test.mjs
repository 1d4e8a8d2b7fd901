// The SSH profile views against a recording bridge: the ssh-config import
// (add, update, skip, duplicates, edits made while it reads), adding
// profiles, deleting one (confirmation, tunnel, terminal, secret), and long
// errors, names and hosts kept inside the side bar and the cards.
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

test("long texts stay inside the side bar and the cards: an import error wraps, a long name and host are ellipsised with the full text in a title", async (t) => {
  const longPath = "/home/u/" + "very_long_folder_name_".repeat(18) + "config";
  assert.equal(longPath.length, 410);
  const name = "long_profile_name_".repeat(12).slice(0, 200);
  const host = "a-long-host-label-".repeat(11).slice(0, 188) + ".example.com";
  const connectedName = "connected_profile_".repeat(12).slice(0, 200);
  assert.deepEqual([name.length, host.length, connectedName.length], [200, 200, 200]);
  const address = `root@${host}:22`;
  const long = sshProfile("p9", name, { host, username: "root", localPort: 32790 });
  // A second long name, connected, for the side bar's chip of active connections.
  const connected = sshProfile("p8", connectedName, { host: "h8", username: "u", localPort: 32791 });
  const entry = { ...launch(32791), profileId: "p8", profileName: connectedName, remoteUrl: launch(32791).embedUrl };
  // What each element must do: a wrapped text stays, all of it, within the
  // container; an ellipsised one keeps its box within it, clipped with an
  // ellipsis and whole in its title; a whole box (every match) stays within
  // it and is not squeezed below what it holds.
  const wraps = (sel, within) => ({ sel, within, fit: "wrap" });
  const ellipsised = (sel, within, title) => ({ sel, within, fit: "ellipsis", title });
  const whole = (sel, within) => ({ sel, within, all: true });
  const row = (id, part) => `[data-testid="profile-row-${id}"] ${part}`;
  const mobileRow = (id, part) => `[data-profile-id="${id}"] ${part}`;
  const sshPage = (part) => `.mobile-page[data-page="ssh"] ${part}`;
  const toSshPage = (page) => page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "SSH", exact: true }).click();
  // The error shows in the side bar's import status (the home page's on
  // mobile) and in the SSH view's status card.
  const importError = {
    fixture: { storage: stored([one], "p1"), answers: { import_local_ssh_hosts: { error: `读取 SSH 配置失败: ${longPath}` } } },
    desktop: [
      {
        go: (page) => importFrom(page, () => openView(page, "SSH"), "导入本机 SSH 配置"),
        checks: [wraps('[data-testid="import-status"]', ".sidebar"), wraps('[data-testid="profile-error"]', ".card"), whole(".ssh-view > .card", ".ssh-view")],
      },
    ],
    mobile: [
      { go: (page) => importFrom(page, async () => {}, "导入 SSH"), checks: [wraps('[data-testid="import-status"]', ".mobile-card")] },
      { go: toSshPage, checks: [wraps(sshPage(".mobile-error"), ".mobile-card"), whole(sshPage(".mobile-card"), ".mobile-page-body")] },
    ],
  };
  const longProfile = {
    fixture: {
      storage: stored([one, long, connected], "p9", { [KEYS.connections]: JSON.stringify({ p8: entry }) }),
      answers: { cached_connection_status: { value: { localPort: 32791, remotePort: 8787, installRoot: "/r", url: entry.url, embedUrl: entry.embedUrl } } },
    },
    desktop: [
      {
        go: (page) => openView(page, "SSH"),
        checks: [
          whole(".ssh-view > .card", ".ssh-view"),
          ellipsised(".ssh-view h1.card-title", ".card", name),
          ellipsised(".summary-grid dd.mono", ".card", address),
          ellipsised(row("p9", ".side-item-text > :first-child"), ".sidebar", name),
          ellipsised(row("p9", ".side-sub"), ".sidebar", host),
          ellipsised(row("p8", ".side-item-text > :first-child"), ".sidebar", connectedName),
          whole(row("p8", ".row-actions"), ".sidebar"),
          ellipsised(".chip .ellipsis", ".sidebar", connectedName),
        ],
      },
    ],
    mobile: [
      {
        go: (page) => page.locator('.mobile-page[data-page="home"]').waitFor(),
        checks: [
          ellipsised(".mobile-header-status", ".mobile-header", `${name} · 未连接`),
          ellipsised(".mobile-current-text > strong", ".mobile-card", name),
          ellipsised(".mobile-current-text > .mono", ".mobile-card", address),
          ellipsised(mobileRow("p9", ".mobile-row-name"), ".mobile-card", name),
          ellipsised(mobileRow("p9", ".mobile-row-detail"), ".mobile-card", address),
          ellipsised(mobileRow("p8", ".mobile-row-name"), ".mobile-card", connectedName),
          whole(mobileRow("p9", ".mobile-row-connect"), ".mobile-card"),
        ],
      },
      {
        go: toSshPage,
        checks: [
          ellipsised(sshPage(".mobile-card-head > h2"), ".mobile-card", name),
          whole(sshPage(".mobile-card-head > .btn"), ".mobile-card"),
          whole(sshPage(".mobile-card"), ".mobile-page-body"),
        ],
      },
    ],
  };
  const sizes = [
    { size: "1280 × 860", viewport: { width: 1280, height: 860 }, layout: "desktop", scrollers: [".sidebar", ".main-area"] },
    { size: "390 × 844", viewport: { width: 390, height: 844 }, layout: "mobile", scrollers: [".mobile-page"] },
  ];
  const cases = [
    ["a long import error, one word of 410 characters, in the side bar and the status card", importError],
    ["a profile with a 200-character name and host", longProfile],
  ];
  for (const [label, c] of cases) {
    for (const { size, viewport, layout, scrollers } of sizes) {
      await t.test(`${label} at ${size}`, async () => {
        const p = await h.openPage({ ...c.fixture, viewport });
        await p.waitForCall("load_desktop_config");
        for (const stop of c[layout]) {
          await stop.go(p.page);
          for (const check of stop.checks) await p.page.locator(check.sel).first().waitFor();
          const { found, sideways } = await p.page.evaluate(measureLayout, { checks: stop.checks, scrollers });
          for (const f of found) {
            const where = `${size}: ${f.sel}`;
            assert.ok(f.right <= f.inner, `${where} ends at ${f.right}, inside ${f.within} ending at ${f.inner}`);
            if (f.fit === "wrap") assert.ok(f.text.includes(longPath), `${where} shows the whole error`);
            if (!f.fit) assert.ok(!f.clipped, `${where} is squeezed below the width of what it holds`);
            if (f.fit === "ellipsis") {
              assert.equal(f.title, f.want, `${where}: the full text in its title`);
              assert.equal(f.text, f.want, `${where}: the full text in the element`);
              assert.ok(f.clipped && f.textOverflow === "ellipsis", `${where}: clipped with an ellipsis`);
            }
          }
          for (const s of sideways) assert.equal(s.scroll, s.client, `${size}: ${s.sel} scrolls ${s.scroll - s.client} px sideways`);
        }
        await p.close();
      });
    }
  }
});

async function importFrom(page, open, button) {
  await open();
  await sideButton(page, button).click();
  await page.getByTestId("import-status").getByText("导入失败", { exact: false }).waitFor();
}

// In the page: where each checked element ends (for a wrapped text, where its
// text ends, which may run past its own box) against the inner right edge of
// its container, and the sideways scroll of each scroller.
function measureLayout({ checks, scrollers }) {
  const found = [];
  for (const check of checks) {
    const elements = check.all ? [...document.querySelectorAll(check.sel)] : [document.querySelector(check.sel)];
    for (const e of elements) {
      const box = e.getBoundingClientRect();
      let right = box.right;
      if (check.fit === "wrap") {
        const text = document.createRange();
        text.selectNodeContents(e);
        right = Math.max(right, ...[...text.getClientRects()].map((r) => r.right));
      }
      const c = e.parentElement.closest(check.within);
      found.push({
        sel: check.sel,
        within: check.within,
        fit: check.fit,
        want: check.title,
        right,
        inner: c.getBoundingClientRect().left + c.clientLeft + c.clientWidth,
        text: e.textContent,
        // The title a pointer over the element shows: its own or its nearest holder's.
        title: e.closest("[title]")?.getAttribute("title") ?? null,
        textOverflow: getComputedStyle(e).textOverflow,
        clipped: e.scrollWidth > e.clientWidth,
      });
    }
  }
  const sideways = scrollers.map((sel) => ({ sel, scroll: document.querySelector(sel).scrollWidth, client: document.querySelector(sel).clientWidth }));
  return { found, sideways };
}
