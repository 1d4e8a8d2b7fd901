// The SSH terminal panel in the built page, against a recording bridge: the
// commands and arguments it sends, what the events write into the widget,
// and the states the controls show. Needs `npm run build` first.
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

// Ids as the page makes them, and one with characters a terminal id may not hold.
const A = sshProfile("1765700000000-a1b2c3", "box A", { host: "box.example", username: "kim", port: 2222, password: "pw" });
const B = sshProfile("1765700000001-d4e5", "box B", { host: "b.example", username: "", port: 22 });
const DOTTED = sshProfile("17.65 x", "dotted", { host: "c.example", username: "lee" });
const LOCAL = localProfile("local-1");
const EMPTY = sshProfile("1765700000002-ee", "empty", { host: "", username: "" });

const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
const unb64 = (data) => Buffer.from(data, "base64").toString("utf8");

async function openTerminal(page) {
  await page.getByRole("button", { name: "会话", exact: true }).click();
  await page.getByRole("tab", { name: "SSH 终端" }).click();
  await page.getByTestId("terminal-host").locator(".xterm").waitFor();
}

const panel = (page) => page.getByTestId("terminal-panel");
const screenText = (page) => page.getByTestId("terminal-host").locator(".xterm-rows").innerText();
const label = (page) => page.getByTestId("terminal-label").innerText();
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);

async function waitForScreen(page, text) {
  await page.waitForFunction(
    (t) => document.querySelector("[data-testid=terminal-host] .xterm-rows")?.textContent.includes(t),
    text,
  );
}

test("start sends the active profile's command config and the widget's size; events drive the widget and controls", async () => {
  const page = await openAt(harness, { storage: stored([A, B], A.id) });
  await openTerminal(page);
  assert.equal(await label(page), "未连接");
  assert.ok(await panel(page).getByRole("button", { name: "断开", exact: true }).isDisabled());

  await panel(page).getByRole("button", { name: "连接", exact: true }).click();
  const [start] = await waitForCall(page, "start_ssh_terminal");
  const { req } = start.args;
  assert.equal(req.id, "ssh-1765700000000-a1b2c3");
  assert.deepEqual(req.cfg, {
    host: "box.example",
    port: 2222,
    username: "kim",
    password: "pw",
    privateKey: null,
    installRoot: "~/.orvane-dev",
    remotePort: 8787,
    localPort: 32777,
    authUsername: null,
    authPassword: null,
  });
  assert.ok(Number.isInteger(req.cols) && req.cols > 0 && Number.isInteger(req.rows) && req.rows > 0, JSON.stringify(req));
  await waitForScreen(page, "连接 kim@box.example:2222...");
  assert.equal(await label(page), "正在连接 SSH...");

  // The fitted size follows the start.
  const resizes = await waitForCall(page, "resize_ssh_terminal");
  assert.equal(resizes.at(-1).args.id, req.id);
  assert.ok(resizes.at(-1).args.cols >= 20 && resizes.at(-1).args.rows >= 8, JSON.stringify(resizes.at(-1)));

  await emit(page, "ssh-terminal-status", { id: req.id, status: "connecting", message: "正在连接 SSH..." });
  await emit(page, "ssh-terminal-status", { id: req.id, status: "connected", message: "SSH 终端已连接" });
  await panel(page).getByRole("button", { name: "重连", exact: true }).waitFor();
  assert.equal(await label(page), "SSH 终端已连接");
  assert.ok(await panel(page).getByRole("button", { name: "断开", exact: true }).isEnabled());
  await waitForScreen(page, "[SSH 终端已连接]");

  // Output bytes as they come, also a UTF-8 character split over two events.
  const bytes = Buffer.from("remote$ 你好 ok\r\n", "utf8");
  await emit(page, "ssh-terminal-output", { id: req.id, data: bytes.subarray(0, 9).toString("base64") });
  await emit(page, "ssh-terminal-output", { id: req.id, data: bytes.subarray(9).toString("base64") });
  await waitForScreen(page, "remote$ 你好 ok");
  // Output of a terminal this page has no session for is dropped.
  await emit(page, "ssh-terminal-output", { id: "ssh-unknown", data: b64("GHOST") });

  // Typing: one write per input event, UTF-8 in standard base64.
  await page.getByTestId("terminal-host").locator("textarea").focus();
  await page.keyboard.type("ls");
  await page.keyboard.press("Enter");
  await waitForCall(page, "write_ssh_terminal", 3);
  const writes = await callsOf(page, "write_ssh_terminal");
  assert.deepEqual(writes.map((w) => w.args.id), [req.id, req.id, req.id]);
  assert.equal(writes.map((w) => unb64(w.args.data)).join(""), "ls\r");

  // A large paste with multi-byte characters crosses the 32 KiB pieces intact.
  const paste = "é漢".repeat(20000) + "end";
  await page.keyboard.insertText(paste);
  await waitForCall(page, "write_ssh_terminal", 4);
  const big = (await callsOf(page, "write_ssh_terminal")).slice(3).map((w) => unb64(w.args.data)).join("");
  assert.equal(big, paste);

  // Stop, then the native side's "closed" event adds its line.
  await panel(page).getByRole("button", { name: "断开", exact: true }).click();
  const [stop] = await waitForCall(page, "stop_ssh_terminal");
  assert.deepEqual(stop.args, { id: req.id });
  await panel(page).getByRole("button", { name: "连接", exact: true }).waitFor();
  assert.equal(await label(page), "已断开");
  await emit(page, "ssh-terminal-status", { id: req.id, status: "closed", message: "SSH 终端已断开" });
  await waitForScreen(page, "[SSH 终端已断开]");
  assert.equal(await label(page), "SSH 终端已断开");
  assert.ok(!(await screenText(page)).includes("GHOST"));
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test("an output event is handled once the widget has parsed its bytes, which the native side waits for", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id) });
  await openTerminal(page);
  await panel(page).getByRole("button", { name: "连接", exact: true }).click();
  const [start] = await waitForCall(page, "start_ssh_terminal");
  // About 1.3 MB of lines, which the widget parses over many of its slices,
  // and a marker at the end.
  const lines = Array.from({ length: 120000 }, (_, i) => `line ${i}`).join("\r\n") + "\r\nPARSED-END\r\n";
  const outcome = await page.evaluate(
    async ([id, data]) => {
      const waited = await window.__emitAndWait("ssh-terminal-output", { id, data });
      // Two frames: one that a parse already done is drawn in.
      await new Promise(requestAnimationFrame);
      await new Promise(requestAnimationFrame);
      const rows = document.querySelector("[data-testid=terminal-host] .xterm-rows").textContent;
      return { waited, shown: rows.includes("PARSED-END") };
    },
    [start.args.req.id, b64(lines)],
  );
  assert.deepEqual(outcome, { waited: 1, shown: true });
  await page.close();
});

// Fires an event at the page's handlers without waiting; the promise a
// handler returned is watched in window.__watched[n] (n is the answer; -1
// when no handler returned one, which the native side takes as handled).
const fire = (page, event, payload) =>
  page.evaluate(
    ([e, p]) => {
      const results = (window.__listeners[e] ?? []).map((h) => h({ event: e, id: 1, payload: p }));
      const waits = results.filter((r) => r && typeof r.then === "function");
      if (waits.length === 0) return -1;
      window.__watched ??= [];
      const watched = { settled: false };
      Promise.all(waits).then(() => (watched.settled = true));
      return window.__watched.push(watched) - 1;
    },
    [event, payload],
  );
const settled = (page) => page.evaluate(() => window.__watched.map((w) => w.settled));
// Two frames: long enough for a handler that settles at once to have done so.
const twoFrames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

test("output of a terminal without a widget here stays unhandled until one is made, then fills it", async () => {
  // As after a reload while the terminal prints: the page has no widget yet.
  const page = await openAt(harness, { storage: stored([A], A.id) });
  await page.waitForFunction(() => (window.__listeners["ssh-terminal-output"] ?? []).length > 0);
  const id = "ssh-1765700000000-a1b2c3";
  assert.equal(await fire(page, "ssh-terminal-output", { id, data: b64("HELD-1 ") }), 0);
  assert.equal(await fire(page, "ssh-terminal-output", { id, data: b64("HELD-2\r\n") }), 1);
  // A terminal nothing here will ever show, and one that ends meanwhile.
  assert.equal(await fire(page, "ssh-terminal-output", { id: "ssh-gone", data: b64("GONE") }), 2);
  assert.equal(await fire(page, "ssh-terminal-output", { id: "ssh-other", data: b64("OTHER") }), 3);
  await twoFrames(page);
  assert.deepEqual(await settled(page), [false, false, false, false]);

  // Its end lets go of what it left; the others still wait.
  await emit(page, "ssh-terminal-status", { id: "ssh-gone", status: "closed", message: "SSH 终端已断开" });
  await page.waitForFunction(() => window.__watched[2].settled);
  await twoFrames(page);
  assert.deepEqual(await settled(page), [false, false, true, false]);

  // Opening the terminal makes its widget: the held output is parsed in
  // order and handled, and the terminal shows as running and takes input.
  await openTerminal(page);
  await waitForScreen(page, "HELD-1 HELD-2");
  await page.waitForFunction(() => window.__watched[0].settled && window.__watched[1].settled);
  assert.equal(await label(page), "SSH 终端已连接");
  assert.ok(await panel(page).getByRole("button", { name: "断开", exact: true }).isEnabled());
  assert.equal(await fire(page, "ssh-terminal-output", { id, data: b64("AFTER\r\n") }), 4);
  await waitForScreen(page, "AFTER");
  await page.waitForFunction(() => window.__watched[4].settled);
  await page.getByTestId("terminal-host").locator("textarea").focus();
  await page.keyboard.type("y");
  const [write] = await waitForCall(page, "write_ssh_terminal");
  assert.deepEqual([write.args.id, unb64(write.args.data)], [id, "y"]);
  assert.equal((await settled(page))[3], false, "another terminal's output was taken");

  await page.close();
});

test("a failed start shows the failure in the widget, the log and the profile's error", async () => {
  const page = await openAt(harness, {
    storage: stored([A], A.id),
    answers: { start_ssh_terminal: { error: "SSH 认证失败，请检查 SSH 配置。" } },
  });
  await openTerminal(page);
  await panel(page).getByRole("button", { name: "连接", exact: true }).click();
  await waitForScreen(page, "[连接失败] SSH 认证失败，请检查 SSH 配置。");
  assert.equal(await label(page), "连接失败");
  assert.ok(await panel(page).getByRole("button", { name: "连接", exact: true }).isEnabled());
  // The log lines reach the output tab.
  await page.getByRole("tab", { name: "输出" }).click();
  const output = await page.getByTestId("console-output").innerText();
  assert.match(output, /开始创建 SSH 终端：kim@box\.example:2222/);
  assert.match(output, /SSH 终端创建失败：SSH 认证失败，请检查 SSH 配置。/);
  assert.match(await page.getByTestId("console-error").innerText(), /SSH 认证失败/);
  await page.close();
});

test("an error status without message shows the word error and sets the profile's error; a failed write too", async () => {
  const page = await openAt(harness, {
    storage: stored([A], A.id),
    answers: { write_ssh_terminal: { error: "SSH 终端输入通道已关闭" } },
  });
  await openTerminal(page);
  await panel(page).getByRole("button", { name: "连接", exact: true }).click();
  await waitForCall(page, "start_ssh_terminal");
  await emit(page, "ssh-terminal-status", { id: "ssh-1765700000000-a1b2c3", status: "error", message: null });
  await waitForScreen(page, "[error]");
  assert.equal(await label(page), "error");
  await page.getByRole("tab", { name: "输出" }).click();
  assert.equal(await page.getByTestId("console-error").innerText(), "error");

  await page.getByRole("tab", { name: "SSH 终端" }).click();
  await page.getByTestId("terminal-host").locator("textarea").focus();
  await page.keyboard.type("x");
  await waitForCall(page, "write_ssh_terminal");
  await page.getByRole("tab", { name: "输出" }).click();
  await page.getByTestId("console-error").getByText("SSH 终端输入通道已关闭").waitFor();
  await page.close();
});

test("ids with other characters become '-'; the local profile and an empty host send nothing", async () => {
  const page = await openAt(harness, { storage: stored([DOTTED, LOCAL, EMPTY], DOTTED.id) });
  await openTerminal(page);
  await panel(page).getByRole("button", { name: "连接", exact: true }).click();
  const [start] = await waitForCall(page, "start_ssh_terminal");
  assert.equal(start.args.req.id, "ssh-17-65-x");

  for (const profile of [LOCAL, EMPTY]) {
    await page.evaluate(() => window.__calls.splice(0));
    // Select through the home view's card, which shows the workbench.
    await page.getByRole("button", { name: "主页", exact: true }).click();
    await page.locator(`.home-recent-card[data-profile-id="${profile.id}"] button`).click();
    await page.getByRole("tab", { name: "SSH 终端" }).click();
    assert.ok(await panel(page).getByRole("button", { name: "连接", exact: true }).isDisabled(), profile.name);
    // The context menu's item is disabled as well.
    await page.getByTestId("terminal-host").click({ button: "right" });
    assert.ok(await page.getByRole("menuitem", { name: "连接 SSH 终端" }).isDisabled(), profile.name);
    await page.keyboard.press("Escape");
    assert.deepEqual(await callsOf(page, "start_ssh_terminal"), [], profile.name);
  }
  await page.close();
});

test("switching profiles places the other widget; background output keeps filling its own widget", async () => {
  const page = await openAt(harness, { storage: stored([A, B], A.id) });
  await openTerminal(page);
  await panel(page).getByRole("button", { name: "连接", exact: true }).click();
  await waitForCall(page, "start_ssh_terminal");

  // Switch to B through the home view, which connects B (not our concern) and shows the workbench.
  await page.getByRole("button", { name: "主页", exact: true }).click();
  await page.locator(`.home-recent-card[data-profile-id="${B.id}"] button`).click();
  await page.getByRole("tab", { name: "SSH 终端" }).click();
  assert.equal(await label(page), "未连接");
  await emit(page, "ssh-terminal-output", { id: "ssh-1765700000000-a1b2c3", data: b64("from A while hidden\r\n") });
  assert.ok(!(await screenText(page)).includes("from A while hidden"));

  await page.getByRole("button", { name: "主页", exact: true }).click();
  await page.locator(`.home-recent-card[data-profile-id="${A.id}"] button`).click();
  await page.getByRole("tab", { name: "SSH 终端" }).click();
  await waitForScreen(page, "from A while hidden");
  await waitForScreen(page, "连接 kim@box.example:2222...");
  await page.close();
});

test("the terminal area's menu copies the selection and clears the screen", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id) });
  await openTerminal(page);
  await panel(page).getByRole("button", { name: "连接", exact: true }).click();
  await waitForCall(page, "start_ssh_terminal");
  await emit(page, "ssh-terminal-status", { id: "ssh-1765700000000-a1b2c3", status: "connected", message: "SSH 终端已连接" });
  await page.getByTestId("terminal-host").click({ button: "right" });
  const menu = page.getByRole("menu", { name: "SSH 终端" });
  await menu.waitFor();
  assert.deepEqual(await menu.getByRole("menuitem").allInnerTexts(), ["重连 SSH 终端", "断开 SSH 终端", "复制选中文本", "清空终端"]);
  assert.ok(await menu.getByRole("menuitem", { name: "复制选中文本" }).isDisabled());
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });

  // Double-click selects a word; the menu copies it and logs the copy.
  await emit(page, "ssh-terminal-output", { id: "ssh-1765700000000-a1b2c3", data: b64("COPYME\r\n") });
  await waitForScreen(page, "COPYME");
  const row = await page.getByTestId("terminal-host").locator(".xterm-rows > div", { hasText: "COPYME" }).first().boundingBox();
  await page.mouse.dblclick(row.x + 10, row.y + row.height / 2);
  await page.getByTestId("terminal-host").click({ button: "right" });
  await menu.getByRole("menuitem", { name: "复制选中文本" }).click();
  // The copy ends after the click, on the clipboard's own time.
  await page.waitForFunction(async () => (await navigator.clipboard.readText()) !== "");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "COPYME");

  await page.getByTestId("terminal-host").click({ button: "right" });
  await menu.getByRole("menuitem", { name: "清空终端" }).click();
  await page.waitForFunction(() => !document.querySelector("[data-testid=terminal-host] .xterm-rows").textContent.includes("SSH 终端已连接"));

  await menu.waitFor({ state: "detached" });
  await page.getByTestId("terminal-host").click({ button: "right" });
  await page.getByRole("menuitem", { name: "断开 SSH 终端" }).click();
  await waitForCall(page, "stop_ssh_terminal");
  await page.getByRole("tab", { name: "输出" }).click();
  await page.getByTestId("console-lines").getByText("已复制选中文本").waitFor();
  await page.close();
});

test("deleting a profile stops its terminal", async () => {
  const page = await openAt(harness, {
    storage: stored([A, B], A.id),
    answers: { "plugin:dialog|message": { value: "删除" } },
  });
  await openTerminal(page);
  await panel(page).getByRole("button", { name: "连接", exact: true }).click();
  await waitForCall(page, "start_ssh_terminal");
  await page.evaluate(() => window.__calls.splice(0));
  // The mobile layout's SSH page has the plainest delete button.
  await page.setViewportSize({ width: 900, height: 700 });
  await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "SSH" }).click();
  await page.getByRole("button", { name: "删除" }).click();
  const stops = await waitForCall(page, "stop_ssh_terminal");
  assert.deepEqual(stops[0].args, { id: "ssh-1765700000000-a1b2c3" });
  await page.close();
});

// The last resize once no new one has come for 400 ms: fits run on timers and
// size observations, so a loaded machine may deliver them late.
async function settledResize(page) {
  let count = -1;
  for (;;) {
    const calls = await callsOf(page, "resize_ssh_terminal");
    if (calls.length === count && count > 0) return calls.at(-1).args;
    count = calls.length;
    await page.waitForTimeout(400);
  }
}

test("the remote pseudo-terminal follows the host's size", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id) });
  await openTerminal(page);
  await panel(page).getByRole("button", { name: "连接", exact: true }).click();
  await waitForCall(page, "resize_ssh_terminal");
  const first = await settledResize(page);
  await page.setViewportSize({ width: 1600, height: 860 });
  await page.waitForFunction(
    (cols) => window.__calls.some((c) => c.cmd === "resize_ssh_terminal" && c.args.cols > cols),
    first.cols,
  );
  const last = await settledResize(page);
  assert.equal(last.id, "ssh-1765700000000-a1b2c3");
  assert.ok(last.cols > first.cols, `${JSON.stringify(first)} -> ${JSON.stringify(last)}`);
  assert.equal(last.rows, first.rows);
  await page.close();
});
