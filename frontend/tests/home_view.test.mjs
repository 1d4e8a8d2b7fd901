// The home view: its derived texts as tables in Node, then the built page
// against a recording bridge (cards, order, quick actions).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { bundleModule } from "./support/bundle_ts.mjs";
import { startHarness } from "./support/page_harness.mjs";
import { openAt, callsOf, waitForCall } from "./support/page_calls.mjs";
import { localProfile, sshProfile, stored } from "./support/fixtures.mjs";

const model = await bundleModule("src/views/homeModel.ts");

test("relative time of the last connect", () => {
  const now = Date.UTC(2026, 11, 14, 12, 0, 0);
  const s = 1000;
  const cases = [
    [undefined, "从未连接"],
    [0, "从未连接"],
    [now - 59 * s, "刚刚"],
    [now - 60 * s, "1 分钟前"],
    [now - 59 * 60 * s - 59 * s, "59 分钟前"],
    [now - 3600 * s, "1 小时前"],
    [now - 25 * 3600 * s, "1 天前"],
    [now - (7 * 86400 - 1) * s, "6 天前"],
    [now - 8 * 86400 * s, "DATE"],
  ];
  for (const [t, expected] of cases) assert.equal(model.relativeConnectTime(t, now, () => "DATE"), expected, String(t));
});

test("host line of a recent card", () => {
  const p = (kind, host, username, port) => ({ id: "x", name: "x", kind, config: { host, username, port } });
  const cases = [
    [p("ssh", "host", "user", 22), "user@host"],
    [p("ssh", "host", "user", 2222), "user@host:2222"],
    [p("ssh", "host", "", 22), "host"],
    [p("ssh", "host", "", 0), "host"],
    [p("ssh", "", "user", 2222), "未填主机"],
    [p("local", "localhost", "local", 8787), "本机服务"],
  ];
  for (const [profile, expected] of cases) assert.equal(model.homeHostLine(profile), expected);
});

test("recent order: last connect descending, never connected last, then by name", () => {
  const p = (id, name) => ({ id, name, kind: "ssh", config: { host: "", username: "", port: 22 } });
  const list = [p("1", "b"), p("2", "a"), p("3", "c"), p("4", "d")];
  const order = model.sortRecentProfiles(list, { 3: 100, 4: 200 }).map((x) => x.id);
  assert.deepEqual(order, ["4", "3", "2", "1"]);
  assert.deepEqual(list.map((x) => x.id), ["1", "2", "3", "4"], "the list itself is not reordered");
});

test("account chip name", () => {
  assert.equal(model.accountChipName({ display_name: "Kim", email: "k@x", external_sub: "sub" }), "Kim");
  assert.equal(model.accountChipName({ display_name: "", email: "k@x", external_sub: "sub" }), "k@x");
  assert.equal(model.accountChipName({ external_sub: "github|0123456789abcdef" }), "github|0123456");
});

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

test("home view in the page: cards, order, quick actions", async () => {
  const A = sshProfile("1765700000000-a1", "alpha", { host: "a.example", username: "kim", port: 2222 });
  const B = sshProfile("1765700000001-b2", "beta", { host: "b.example" });
  const L = localProfile("1765700000002-c3");
  const storage = {
    ...stored([A, B, L], A.id),
    "orvane-dev-desktop-last-connected": JSON.stringify({ [B.id]: Date.now() - 2 * 3600 * 1000 }),
    "orvane-dev-desktop-connections": JSON.stringify({
      [L.id]: { url: "http://127.0.0.1:8787/", remoteUrl: "http://127.0.0.1:8787/?desktop_token=t", localPort: 8787 },
    }),
  };
  const page = await openAt(harness, {
    storage,
    answers: {
      cached_connection_status: { value: { localPort: 8787, remotePort: 8787, installRoot: "/x", url: "http://127.0.0.1:8787/", embedUrl: "http://127.0.0.1:8787/?desktop_token=t" } },
      connect_and_launch: { defer: true },
    },
  });
  const home = page.locator(".home-workbench");
  await home.getByText("欢迎回来").waitFor();
  await home.getByText("3 个 profile").waitFor();
  const cards = home.locator(".home-recent-card");
  assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.profileId)), [
    "1765700000001-b2",
    "1765700000000-a1",
    "1765700000002-c3",
  ]);
  const texts = await cards.allInnerTexts();
  assert.match(texts[0], /beta[\s\S]*b\.example[\s\S]*2 小时前[\s\S]*连接/);
  assert.match(texts[1], /alpha[\s\S]*kim@a\.example:2222[\s\S]*从未连接/);
  assert.match(texts[2], /本机服务[\s\S]*本机服务[\s\S]*当前已连接[\s\S]*查看/);

  // Not signed in: the cloud card is disabled and says why.
  const cloud = home.getByRole("button", { name: /云端 SSH 主机/ });
  assert.ok(await cloud.isDisabled());
  assert.equal(await cloud.getAttribute("title"), "请先登录 kestrin 账号");
  assert.match(await cloud.innerText(), /未登录/);

  // "查看" on a connected card only selects and shows the workbench.
  await cards.nth(2).getByRole("button", { name: "查看" }).click();
  await page.getByRole("button", { name: "SSH 终端" }).first().waitFor();
  assert.deepEqual(await callsOf(page, "connect_local_service"), []);
  // "连接" on another card selects, shows the workbench and connects it.
  await page.getByRole("button", { name: "主页", exact: true }).click();
  await cards.nth(1).getByRole("button", { name: "连接" }).click();
  const [connect] = await waitForCall(page, "connect_and_launch");
  assert.equal(connect.args.cfg.host, "a.example");

  // The account chip and the web-login card open their settings sections.
  await page.getByRole("button", { name: "主页", exact: true }).click();
  await home.getByRole("button", { name: /Web 登录/ }).click();
  await page.locator('.settings-card[data-section="credentials"]').waitFor();
  await page.getByRole("button", { name: "主页", exact: true }).click();
  await home.getByRole("button", { name: /未登录/ }).first().click();
  await page.locator(".settings-workbench").waitFor();
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test("a blank name shows as the display name in the recent lists and menus; a right click on the menu's backdrop only closes it", async () => {
  const A = sshProfile("1765700000000-a1", "alpha", { host: "a.example", username: "kim" });
  const page = await openAt(harness, { storage: stored([A, sshProfile("1765700000001-b2", "beta", { host: "b" })], A.id) });
  await waitForCall(page, "load_desktop_config");
  await page.getByRole("button", { name: "SSH", exact: true }).click();
  await page.locator("#field-name").fill("");
  await page.getByRole("button", { name: "主页", exact: true }).click();
  const card = page.locator(".home-recent-card", { hasText: "a.example" });
  assert.equal(await card.locator(".home-recent-name").innerText(), "kim@a.example");
  assert.deepEqual(await page.locator(".side-item .ellipsis").allInnerTexts(), ["kim@a.example", "beta"]);
  await card.click({ button: "right" });
  const menu = page.getByRole("menu", { name: "kim@a.example" });
  await menu.getByRole("menuitem", { name: "选择配置" }).waitFor();
  await page.mouse.click(5, 5, { button: "right" });
  await menu.waitFor({ state: "detached" });
  await page.waitForTimeout(100);
  assert.equal(await page.getByRole("menu").count(), 0);
  await page.close();
});
