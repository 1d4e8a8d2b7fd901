// The mobile layout against the desktop frame in the built page: which one a
// window size or user agent gets, what survives a switch, and the controls of
// the mobile pages. Needs `npm run build` first.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/page_harness.mjs";
import { openAt, callsOf, waitForCall } from "./support/page_calls.mjs";
import { localProfile, sshProfile, stored } from "./support/fixtures.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const A = sshProfile("1765700000000-a1", "box A", { host: "a.example", username: "kim", port: 2222 });
const B = sshProfile("1765700000001-b2", "box B", { host: "b.example", username: "", port: 22 });
const LOCAL = localProfile("1765700000002-c3");
const androidUa = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126 Mobile Safari/537.36";

const docClasses = (page) =>
  page.evaluate(() => ["mobile-shell-active", "mobile-shell-landscape", "android-shell-active"].filter((c) => document.documentElement.classList.contains(c)));
const nav = (page) => page.getByRole("navigation", { name: "主导航" });

test("window sizes choose the layout, and a resize switches it", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id), width: 1280, height: 860 });
  await page.locator(".desktop-shell").waitFor();
  const cases = [
    [1280, 760, true, ["mobile-shell-active", "mobile-shell-landscape"]],
    [1280, 761, false, []],
    [980, 900, true, ["mobile-shell-active", "mobile-shell-landscape"]],
    [981, 900, false, []],
    [390, 844, true, ["mobile-shell-active"]],
    [1280, 860, false, []],
  ];
  for (const [width, height, mobile, classes] of cases) {
    await page.setViewportSize({ width, height });
    await page.waitForFunction((m) => Boolean(document.querySelector(".mobile-shell")) === m, mobile);
    assert.deepEqual(await docClasses(page), classes, `${width}x${height}`);
  }
  await page.close();
});

test("the document classes carry the mobile rules: no page scroll, a side-by-side navigation in landscape", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id), width: 390, height: 844, userAgent: androidUa });
  await page.locator(".mobile-shell").waitFor();
  const look = () =>
    page.evaluate(() => ({
      overscroll: getComputedStyle(document.body).overscrollBehaviorY,
      nav: getComputedStyle(document.querySelector(".mobile-nav-item")).flexDirection,
      tap: getComputedStyle(document.documentElement).webkitTapHighlightColor,
    }));
  assert.deepEqual(await look(), { overscroll: "none", nav: "column", tap: "rgba(0, 0, 0, 0)" });
  await page.setViewportSize({ width: 844, height: 390 });
  await page.waitForFunction(() => document.documentElement.classList.contains("mobile-shell-landscape"));
  assert.equal((await look()).nav, "row");
  await page.close();
});

test("an Android user agent gets the mobile layout at any size", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id), width: 1280, height: 860, userAgent: androidUa });
  await page.locator(".mobile-shell").waitFor();
  assert.deepEqual(await docClasses(page), ["mobile-shell-active", "mobile-shell-landscape", "android-shell-active"]);
  assert.deepEqual(await nav(page).getByRole("button").allInnerTexts(), ["主页", "文件", "SSH", "终端", "设置"]);
  await page.close();
});

test("a switch keeps the view and the settings section", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id), width: 1280, height: 860 });
  await page.getByRole("button", { name: "设置", exact: true }).click();
  await page.getByRole("button", { name: "系统更新与日志" }).click();
  await page.setViewportSize({ width: 900, height: 700 });
  await page.locator(".mobile-shell").waitFor();
  assert.equal(await nav(page).locator("[aria-current=page]").innerText(), "设置");
  assert.equal(await page.getByRole("tab", { name: "系统" }).getAttribute("aria-selected"), "true");
  await page.getByRole("tab", { name: "Web" }).click();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.waitForFunction(() => !document.querySelector(".mobile-shell"));
  await page.locator('.settings-card[data-section="credentials"]').waitFor();

  // The mobile page "terminal" shows as the desktop view "terminal".
  await page.setViewportSize({ width: 900, height: 700 });
  await nav(page).getByRole("button", { name: "终端" }).click();
  await page.setViewportSize({ width: 1280, height: 860 });
  await page.locator(".terminal-info-page").getByText("没有正在连接的远端", { exact: false }).waitFor();
  await page.close();
});

test("the team space, which has no mobile page, shows the home page", async (t) => {
  const page = await openAt(harness, { storage: stored([A], A.id), width: 1280, height: 860 });
  await page.locator(".desktop-shell").waitFor();
  const teamSpace = page.getByRole("button", { name: "团队空间", exact: true });
  if ((await teamSpace.count()) === 0) {
    t.skip("the desktop navigation has no team space yet");
    await page.close();
    return;
  }
  await teamSpace.click();
  await page.setViewportSize({ width: 900, height: 700 });
  await page.locator('.mobile-page[data-page="home"]').waitFor();
  assert.equal(await nav(page).locator("[aria-current=page]").innerText(), "主页");
  await page.close();
});

test("home page: the header, a row selects, a row's control connects that profile only", async () => {
  const page = await openAt(harness, {
    storage: stored([A, B], A.id),
    width: 900,
    height: 700,
    answers: { connect_and_launch: { defer: true } },
  });
  await page.locator(".mobile-shell").waitFor();
  assert.equal(await page.locator(".mobile-page-label").innerText(), "主页");
  assert.equal(await page.locator(".mobile-header-status").innerText(), "box A · 未连接");
  assert.match(await page.locator(".mobile-current").innerText(), /kim@a\.example:2222/);
  const rowB = page.locator(`.mobile-profile-row[data-profile-id="${B.id}"]`);
  assert.match(await rowB.innerText(), /用户@b\.example:22/);

  await rowB.getByRole("button", { name: "连接" }).click();
  const [connect] = await waitForCall(page, "connect_and_launch");
  assert.equal(connect.args.cfg.host, "b.example");
  assert.equal(await page.locator(".mobile-header-status").innerText(), "box A · 未连接", "the active profile stays");
  // The keyboard reaches the control too.
  await page.evaluate(() => window.__settle("connect_and_launch", { error: "boom" }));
  await rowB.getByRole("button", { name: "连接" }).focus();
  await page.keyboard.press("Enter");
  await waitForCall(page, "connect_and_launch", 2);
  assert.equal(await page.locator(".mobile-header-status").innerText(), "box A · 未连接");

  await rowB.locator(".mobile-row-name").click();
  await page.waitForFunction(() => document.querySelector(".mobile-header-status").textContent.startsWith("box B"));
  await page.close();
});

test("ssh page: a local profile shows three fields; delete is disabled for the last profile", async () => {
  const page = await openAt(harness, { storage: stored([LOCAL], LOCAL.id), width: 900, height: 700 });
  await nav(page).getByRole("button", { name: "SSH" }).click();
  // The page's code loads on first use: wait for it before reading the form.
  await page.locator(".mobile-field-label").first().waitFor();
  const labels = await page.locator(".mobile-field-label").allInnerTexts();
  assert.deepEqual(labels, ["连接名称", "安装目录", "服务端口"]);
  assert.ok(await page.getByRole("button", { name: "删除" }).isDisabled());
  await nav(page).getByRole("button", { name: "终端" }).click();
  assert.ok(await page.getByRole("button", { name: "连接终端" }).isDisabled());
  await page.close();

  const ssh = await openAt(harness, { storage: stored([A, B], A.id), width: 900, height: 700 });
  await nav(ssh).getByRole("button", { name: "SSH" }).click();
  await ssh.locator(".mobile-field-label").first().waitFor();
  assert.deepEqual(await ssh.locator(".mobile-field-label").allInnerTexts(), [
    "连接名称", "主机", "SSH 端口", "用户名", "密码", "私钥路径", "安装目录", "远端端口", "本地端口",
  ]);
  assert.ok(await ssh.getByRole("button", { name: "删除" }).isEnabled());
  // A number field passes a number on.
  await ssh.getByLabel("SSH 端口").fill("2200");
  await ssh.waitForFunction(() => JSON.parse(localStorage.getItem("orvane-dev-desktop-ssh-profiles"))[0].config.port === 2200);
  await ssh.close();
});

test("terminal page: a start from the output tab sends the unfitted size, the fitted one follows", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id), width: 900, height: 700 });
  await nav(page).getByRole("button", { name: "终端" }).click();
  assert.equal(await page.getByRole("tab", { name: "输出" }).getAttribute("aria-selected"), "true");
  assert.equal(await page.getByTestId("mobile-output").innerText(), "暂无输出");
  await page.getByRole("button", { name: "连接终端" }).click();
  const [start] = await waitForCall(page, "start_ssh_terminal");
  assert.deepEqual([start.args.req.cols, start.args.req.rows], [80, 24]);
  await page.waitForFunction(() =>
    window.__calls.some((c) => c.cmd === "resize_ssh_terminal" && c.args.id === "ssh-1765700000000-a1" && (c.args.cols !== 80 || c.args.rows !== 24)),
  );
  assert.equal(await page.getByRole("tab", { name: "SSH" }).getAttribute("aria-selected"), "true");
  await page.getByText("SSH 终端在上方区域操作。").waitFor();

  await page.evaluate(() => window.__emit("ssh-terminal-status", { id: "ssh-1765700000000-a1", status: "connected", message: "SSH 终端已连接" }));
  await page.getByRole("button", { name: "重连终端" }).waitFor();
  assert.equal(await page.getByTestId("terminal-label").innerText(), "SSH 终端已连接");
  const before = (await callsOf(page, "resize_ssh_terminal")).length;
  await page.getByTestId("terminal-host").click();
  await waitForCall(page, "resize_ssh_terminal", before + 1);

  await page.getByRole("tab", { name: "输出" }).click();
  await page.getByTestId("mobile-output").getByText("SSH 终端创建请求已发送", { exact: false }).waitFor();
  await page.getByRole("button", { name: "断开" }).first().click();
  await waitForCall(page, "stop_ssh_terminal");
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test("the mobile app-wide menu has no local-service item", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id), width: 900, height: 700 });
  await page.locator(".mobile-current").click({ button: "right" });
  const menu = page.getByRole("menu", { name: "Orvane Dev" });
  assert.deepEqual(await menu.getByRole("menuitem").allInnerTexts(), ["新建 SSH 连接", "导入本机 SSH", "打开日志文件"]);
  await menu.getByRole("menuitem", { name: "新建 SSH 连接" }).click();
  await page.locator('.mobile-page[data-page="ssh"]').waitFor();
  assert.equal(await page.getByLabel("连接名称").inputValue(), "新连接 2");
  await page.close();
});
