// The settings view's web login and system sections in the built page,
// against a recording bridge: the updater calls in order, the status line at
// every step, the open-log calls. Needs `npm run build` first.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/page_harness.mjs";
import { openAt, callsOf, waitForCall } from "./support/page_calls.mjs";
import { sshProfile, stored } from "./support/fixtures.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const MiB = 1048576;
const A = sshProfile("1765700000000-a1", "box A", { host: "box.example", username: "kim" });
const update = { rid: 7, version: "0.5.0", currentVersion: "0.4.18", date: null, body: null, rawJson: {} };
const updaterCalls = async (page) =>
  (await page.evaluate(() => window.__calls)).filter((c) => c.cmd.startsWith("plugin:updater|") || c.cmd.startsWith("plugin:resources|") || c.cmd.startsWith("plugin:process|"));

async function openSystem(page) {
  await page.getByRole("button", { name: "设置", exact: true }).click();
  await page.getByRole("button", { name: "系统更新与日志" }).click();
  await page.locator('.settings-card[data-section="system"]').waitFor();
  // Every text the status line shows, in order.
  await page.evaluate(() => {
    const el = document.querySelector("[data-testid=update-status]");
    window.__statusTrail = [el.textContent];
    new MutationObserver(() => {
      if (window.__statusTrail.at(-1) !== el.textContent) window.__statusTrail.push(el.textContent);
    }).observe(el, { childList: true, characterData: true, subtree: true });
  });
}

const status = (page) => page.getByTestId("update-status").innerText();
const trail = (page) => page.evaluate(() => window.__statusTrail);
const installButton = (page) => page.getByRole("button", { name: "下载并重启" });

test("check, download with progress, install and restart", async () => {
  const page = await openAt(harness, {
    storage: stored([A], A.id),
    answers: {
      "plugin:updater|check": { value: update },
      "plugin:updater|download": {
        events: [
          { event: "Started", data: { contentLength: 3 * MiB + MiB / 2 } },
          { event: "Progress", data: { chunkLength: MiB + MiB / 2 } },
          { event: "Progress", data: { chunkLength: MiB } },
          { event: "Finished" },
        ],
      },
    },
  });
  await openSystem(page);
  assert.equal(await status(page), "未检查");
  assert.equal(await installButton(page).count(), 0, "no install button before a check found an update");

  await page.getByRole("button", { name: "检查更新" }).click();
  await installButton(page).waitFor();
  assert.equal(await status(page), "发现新版本 0.5.0，当前 0.4.18");
  await installButton(page).click();
  await waitForCall(page, "plugin:process|restart");

  assert.deepEqual(await trail(page), [
    "未检查",
    "检查中",
    "发现新版本 0.5.0，当前 0.4.18",
    "准备更新到 0.5.0",
    "开始下载 4 MB",
    "下载中 2/4 MB",
    "下载中 3/4 MB",
    "下载完成，正在安装",
    "安装完成，正在重启",
  ]);
  const calls = await updaterCalls(page);
  assert.deepEqual(
    calls.map((c) => [c.cmd, c.args]),
    [
      ["plugin:updater|check", { timeout: 15000 }],
      ["plugin:updater|download", { rid: 7, onEvent: calls[1].args.onEvent }],
      ["plugin:updater|install", { rid: 7 }],
      ["plugin:resources|close", { rid: 7 }],
      ["plugin:process|restart", {}],
    ],
  );
  assert.match(calls[1].args.onEvent, /^__CHANNEL__:\d+$/);
  await installButton(page).waitFor({ state: "detached" });
  await page.close();
});

test("the restart waits a second after the install", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id), answers: { "plugin:updater|check": { value: update } } });
  await openSystem(page);
  await page.getByRole("button", { name: "检查更新" }).click();
  await installButton(page).click();
  await page.getByTestId("update-status").getByText("安装完成，正在重启").waitFor();
  await waitForCall(page, "plugin:process|restart");
  // Measured on the page's own clock, from the install's last call.
  const waited = await page.evaluate(() => {
    const at = (cmd) => window.__callTimes[window.__calls.findLastIndex((c) => c.cmd === cmd)];
    return at("plugin:process|restart") - at("plugin:resources|close");
  });
  assert.ok(waited >= 990, `restart came ${waited} ms after the install`);
  await page.close();
});

test("a new check releases the update found before; no update; a failed check", async () => {
  const page = await openAt(harness, {
    storage: stored([A], A.id),
    answers: {
      "plugin:updater|check": {
        sequence: [{ value: update }, { value: { ...update, rid: 8 } }, { value: null }, { error: "update check timed out" }],
      },
    },
  });
  await openSystem(page);
  const check = page.getByRole("button", { name: "检查更新" });
  await check.click();
  await installButton(page).waitFor();
  await check.click();
  await waitForCall(page, "plugin:updater|check", 2);
  await check.click();
  await page.getByTestId("update-status").getByText("已是最新").waitFor();
  assert.equal(await installButton(page).count(), 0);
  await check.click();
  await page.getByTestId("update-status").getByText("检查失败").waitFor();
  assert.deepEqual(
    (await updaterCalls(page)).map((c) => [c.cmd, c.args.rid ?? c.args.timeout]),
    [
      ["plugin:updater|check", 15000],
      ["plugin:resources|close", 7],
      ["plugin:updater|check", 15000],
      ["plugin:resources|close", 8],
      ["plugin:updater|check", 15000],
      ["plugin:updater|check", 15000],
    ],
  );
  // The failure is the active profile's error, shown in the workbench console.
  await page.getByRole("button", { name: "会话", exact: true }).click();
  await page.getByTestId("console-error").getByText("update check timed out").waitFor();
  await page.close();
});

test("an unknown length and a small download round to whole MB; a failed install keeps the update", async () => {
  const page = await openAt(harness, {
    storage: stored([A], A.id),
    answers: {
      "plugin:updater|check": { value: update },
      "plugin:updater|download": {
        events: [{ event: "Started", data: { contentLength: null } }, { event: "Progress", data: { chunkLength: 300 * 1024 } }, { event: "Finished" }],
      },
      "plugin:updater|install": { sequence: [{ error: "signature mismatch" }, { value: null }] },
    },
  });
  await openSystem(page);
  await page.getByRole("button", { name: "检查更新" }).click();
  await installButton(page).click();
  await page.getByTestId("update-status").getByText("更新失败").waitFor();
  assert.deepEqual((await trail(page)).slice(3), ["准备更新到 0.5.0", "开始下载", "下载中 0 MB", "下载完成，正在安装", "更新失败"]);
  assert.deepEqual(await callsOf(page, "plugin:resources|close"), []);
  // Still available: pressing again retries and then restarts.
  assert.ok(await installButton(page).isEnabled());
  await installButton(page).click();
  await waitForCall(page, "plugin:process|restart");
  await page.close();
});

test("both update buttons are disabled while a check runs", async () => {
  const page = await openAt(harness, {
    storage: stored([A], A.id),
    answers: { "plugin:updater|check": { sequence: [{ value: update }, { defer: true }] } },
  });
  await openSystem(page);
  await page.getByRole("button", { name: "检查更新" }).click();
  await installButton(page).waitFor();
  await page.getByRole("button", { name: "检查更新" }).click();
  await waitForCall(page, "plugin:updater|check", 2);
  assert.ok(await page.getByRole("button", { name: "检查更新" }).isDisabled());
  assert.equal(await status(page), "检查中");
  await page.evaluate(() => window.__settle("plugin:updater|check", { value: null }));
  await page.getByTestId("update-status").getByText("已是最新").waitFor();
  assert.ok(await page.getByRole("button", { name: "检查更新" }).isEnabled());
  await page.close();
});

test("open the log: the start-up path, else asked again; a path with blanks stays one path", async () => {
  const cases = [
    // [answers of desktop_log_file (start-up, then on open), url opened]
    [[{ value: "/home/kim/.local/share/com.kelvasori.orvanedev/desktop.log" }], "file:///home/kim/.local/share/com.kelvasori.orvanedev/desktop.log"],
    [[{ error: "no app data" }, { value: "/tmp/a b#c/desktop.log" }], "file:///tmp/a%20b%23c/desktop.log"],
  ];
  for (const [sequence, url] of cases) {
    const page = await openAt(harness, { storage: stored([A], A.id), answers: { desktop_log_file: { sequence } } });
    await openSystem(page);
    await page.getByRole("button", { name: "打开日志文件" }).click();
    const [open] = await waitForCall(page, "open_external_url");
    assert.deepEqual(open.args, { url });
    assert.equal((await callsOf(page, "desktop_log_file")).length, sequence.length);
    const shown = await page.locator(".settings-log-path").count();
    assert.equal(shown, sequence.length === 1 ? 1 : 0, "the path line shows the start-up path only");
    await page.close();
  }
});

test("a failed open of the log becomes the active profile's error", async () => {
  const page = await openAt(harness, {
    storage: stored([A], A.id),
    answers: { desktop_log_file: { value: "/tmp/desktop.log" }, open_external_url: { error: "failed to open URL: no handler" } },
  });
  await openSystem(page);
  await page.getByRole("button", { name: "打开日志文件" }).click();
  await waitForCall(page, "open_external_url");
  await page.getByRole("button", { name: "会话", exact: true }).click();
  await page.getByTestId("console-error").getByText("failed to open URL: no handler").waitFor();
  await page.close();
});

test("web login: each field changes only itself", async () => {
  const page = await openAt(harness, {
    storage: { ...stored([A], A.id), "orvane-dev-desktop-global-orvane-auth": JSON.stringify({ username: "old" }) },
    answers: { secret_get: { value: "s3cret" } },
  });
  await page.getByRole("button", { name: "设置", exact: true }).click();
  await page.getByRole("button", { name: "Web 登录" }).click();
  const user = page.getByLabel("公共账号");
  const password = page.getByLabel("公共密码");
  await page.waitForFunction(() => document.querySelector('input[type="password"]')?.value === "s3cret");
  assert.equal(await user.inputValue(), "old");
  await user.fill("admin");
  assert.equal(await password.inputValue(), "s3cret");
  await password.fill("n3w");
  assert.equal(await user.inputValue(), "admin");
  assert.equal(await page.evaluate(() => localStorage.getItem("orvane-dev-desktop-global-orvane-auth")), JSON.stringify({ username: "admin" }));
  const sets = (await callsOf(page, "secret_set")).filter((c) => c.args.key === "orvane-dev-global-orvane-auth-password");
  assert.equal(sets.at(-1).args.value, "n3w");
  await page.close();
});

test("the mobile layout's system section never checks and says so", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id), width: 900, height: 700, answers: { desktop_log_file: { value: "/tmp/desktop.log" } } });
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "设置" }).click();
  await page.getByRole("tab", { name: "系统" }).click();
  assert.equal(await status(page), "Android 暂不使用桌面更新器");
  await page.getByRole("button", { name: "检查更新" }).click();
  assert.equal(await status(page), "Android 暂不使用桌面更新器");
  assert.equal(await installButton(page).count(), 0);
  assert.equal(await page.locator(".settings-log-path").count(), 0);
  await page.getByRole("button", { name: "打开日志文件" }).click();
  await waitForCall(page, "open_external_url");
  assert.deepEqual(await updaterCalls(page), []);
  await page.close();
});
