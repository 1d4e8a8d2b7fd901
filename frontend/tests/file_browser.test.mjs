// The remote file browser against the recording bridge: listings with
// cancel tokens (a superseded listing is cancelled and never shown),
// navigation, selection and the batch delete with its confirmation, a
// transfer's progress and cancel, drop upload, the preview and bookmarks.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/page_harness.mjs";
import { cfg, openView, sshProfile, stored } from "./support/fixtures.mjs";

let h;
before(async () => (h = await startHarness()));
after(async () => h?.stop());

const box = sshProfile("p1", "box", { host: "box", username: "root" });
const ent = (name, kind = "file", size = 100, extra = {}) => ({ name, kind, size, mtime: 1700000000, mode: 0o644, symlink_target: null, ...extra });
const HOME = [ent("docs", "dir", 4096), ent("b.txt"), ent("A.txt"), ent(".git", "dir"), ent("c.log"), ent("d.bin"), ent("e.txt")];
const DOCS = [ent("a.txt"), ent("x.md")];
const listing = (values) => ({ remote_fs_list_v2: { byArg: "path", values }, remote_fs_bookmarks_list: { value: [] } });

async function openBrowser(answers, options = {}) {
  const t = await h.openPage({ storage: stored([box]), answers, ...options });
  await openView(t.page, "会话");
  await t.waitForCall("remote_fs_list_v2");
  return t;
}
const current = (page) => page.getByTestId("rfs-col-current");
const rowNames = (page) => current(page).locator(".rfs-row").allTextContents();
const row = (page, name) => current(page).locator(".rfs-row", { hasText: name });
const tokensOf = (calls) => calls.map((c) => c.args.cancelTokenId);

// Keeps the channel object of every job so a test can send progress records
// at the moment it chooses (the mock's copies of the arguments lose it).
async function captureChannels(page) {
  await page.evaluate(() => {
    const bridge = window.__ORVANE__;
    const invoke = bridge.invoke.bind(bridge);
    window.__jobChannels = {};
    bridge.invoke = (cmd, args) => {
      if (args && args.onEvent) window.__jobChannels[args.taskId] = args.onEvent;
      return invoke(cmd, args);
    };
  });
}
const sendProgress = (page, record) => page.evaluate((r) => window.__jobChannels[r.task_id].onmessage(r), record);
const progress = (task_id, state, files_done, files_total, current_path = null, message = null) => ({ task_id, state, current_path, files_done, files_total, message });

test("lists ~ with the form's config and a fresh token; sorting and the hidden filter; navigation lists the parent", async () => {
  const t = await openBrowser(listing({ "~": HOME, "~/docs": DOCS }));
  await row(t.page, "e.txt").waitFor();
  assert.deepEqual(await rowNames(t.page), ["docs", "A.txt", "b.txt", "c.log", "d.bin", "e.txt"]);
  const [first] = await t.calls("remote_fs_list_v2");
  // The config as the form holds it: empty texts stay empty texts.
  assert.deepEqual(first.args, { cfg: cfg({ host: "box", username: "root" }), path: "~", cancelTokenId: first.args.cancelTokenId });
  assert.ok(Number.isInteger(first.args.cancelTokenId) && first.args.cancelTokenId >= 1);
  await t.page.getByTestId("rfs-col-parent").getByText("已是根目录").waitFor();
  assert.equal(await t.page.getByRole("button", { name: "上一级" }).isDisabled(), true);

  await t.page.getByText("显示隐藏").click();
  await row(t.page, ".git").waitFor();
  assert.equal((await t.calls("remote_fs_list_v2")).length, 1, "the hidden switch lists without a request");

  await row(t.page, "docs").dblclick();
  await row(t.page, "x.md").waitFor();
  const calls = await t.calls("remote_fs_list_v2");
  assert.deepEqual(calls.slice(1).map((c) => c.args.path).sort(), ["~", "~/docs"]);
  const tokens = tokensOf(calls);
  assert.equal(new Set(tokens).size, tokens.length, "every listing has its own token");
  assert.deepEqual(tokens, [...tokens].sort((a, b) => a - b));
  // The parent column lists ~ with docs highlighted.
  await t.page.getByTestId("rfs-col-parent").locator(".rfs-row.selected", { hasText: "docs" }).waitFor();
  assert.equal(await t.page.getByLabel("路径", { exact: true }).inputValue(), "~/docs");
  assert.deepEqual(t.pageErrors, []);
  await t.close();
});

test("a superseded listing is cancelled through remote_fs_cancel and its cancellation never shows", async () => {
  const t = await openBrowser({
    remote_fs_list_v2: { byArg: "path", values: { "~": HOME, "/srv/b": [ent("b-file")] } },
    remote_fs_bookmarks_list: { value: [] },
  });
  await row(t.page, "e.txt").waitFor();
  await t.setAnswer("remote_fs_list_v2", { defer: true });
  const field = t.page.getByLabel("路径", { exact: true });
  await field.fill("/srv/a");
  await field.press("Enter");
  await t.waitForPending("remote_fs_list_v2");
  await t.page.getByText("加载中…").first().waitFor();
  const slow = (await t.calls("remote_fs_list_v2")).find((c) => c.args.path === "/srv/a");
  await t.setAnswer("remote_fs_list_v2", { byArg: "path", values: { "/srv/b": [ent("b-file")], "/srv": [ent("a", "dir"), ent("b", "dir")] } });
  await field.fill("  /srv/b ");
  await field.press("Enter");
  await row(t.page, "b-file").waitFor();
  const cancels = await t.calls("remote_fs_cancel");
  assert.ok(cancels.some((c) => c.args.cancelTokenId === slow.args.cancelTokenId), "the first listing's token is cancelled");
  // The native side now fails the first listing; the column keeps /srv/b.
  await t.settle("remote_fs_list_v2", { error: "操作已取消" });
  await t.page.waitForTimeout(100);
  assert.deepEqual(await rowNames(t.page), ["b-file"]);
  assert.equal(await t.page.getByText("操作已取消").count(), 0);
  assert.equal(await t.page.getByLabel("路径", { exact: true }).inputValue(), "/srv/b");
  await t.close();
});

test("a failed listing shows its text in that column only", async () => {
  const t = await openBrowser({
    remote_fs_list_v2: { sequence: [{ value: HOME }, { error: "路径不存在: /nope" }, { value: [ent("nope", "dir")] }] },
    remote_fs_bookmarks_list: { value: [] },
  });
  await row(t.page, "e.txt").waitFor();
  const field = t.page.getByLabel("路径", { exact: true });
  await field.fill("/nope");
  await field.press("Enter");
  await current(t.page).getByText("⚠ 路径不存在: /nope").waitFor();
  await t.page.getByTestId("rfs-col-parent").getByText("nope").waitFor();
  await t.close();
});

test("a long listing error wraps inside its column, in the list and in the grid", async () => {
  const longPath = "/srv/backups/" + "nightly_snapshot_of_the_whole_workspace_".repeat(3) + "20261215";
  const text = `⚠ 路径不存在: ${longPath}`;
  const t = await openBrowser({
    remote_fs_list_v2: { sequence: [{ value: HOME }, { error: `路径不存在: ${longPath}` }, { value: [] }] },
    remote_fs_bookmarks_list: { value: [] },
  });
  await row(t.page, "e.txt").waitFor();
  const field = t.page.getByLabel("路径", { exact: true });
  await field.fill(longPath);
  await field.press("Enter");
  for (const view of ["列表视图", "缩略图视图"]) {
    await t.page.getByRole("button", { name: view }).click();
    const error = current(t.page).getByText(text);
    await error.waitFor();
    const extent = await textExtent(error);
    assert.ok(extent.hidden <= 0 && extent.right <= extent.columnRight, `${view}: the error reaches ${extent.right}, the column ends at ${extent.columnRight}, ${extent.hidden} px scrolled away`);
  }
  await t.close();
});

test("selection ranges, the batch toolbar and the delete confirmation", async () => {
  const t = await openBrowser({ ...listing({ "~": HOME }), remote_fs_delete: { events: [progress(1, "started", 0, 3), progress(1, "done", 3, 3)] } });
  await row(t.page, "e.txt").waitFor();
  await row(t.page, "A.txt").click();
  await row(t.page, "d.bin").click({ modifiers: ["Shift"] });
  await row(t.page, "b.txt").click({ modifiers: ["Control"] });
  await t.page.getByText("已选 3 项").waitFor();
  assert.equal(await current(t.page).locator(".rfs-row.multi-selected").count(), 3);

  const dialogs = [];
  t.page.once("dialog", (d) => {
    dialogs.push(d.message());
    void d.dismiss();
  });
  await t.page.getByRole("toolbar", { name: "批量操作" }).getByRole("button", { name: "删除" }).click();
  await t.page.waitForTimeout(100);
  assert.deepEqual(dialogs, ["确认删除 3 项？此操作不可撤销。"]);
  assert.equal((await t.calls("remote_fs_delete")).length, 0, "declining starts nothing");

  // The row menu of a fourth file acts on the three.
  await row(t.page, "e.txt").click({ button: "right" });
  const menu = t.page.getByRole("menu");
  assert.deepEqual(await menu.getByRole("menuitem").allTextContents(), ["复制路径", "下载 3 项", "删除 3 项", "刷新当前目录"]);
  t.page.once("dialog", (d) => void d.accept());
  await t.clearCalls();
  // The question blocks the page: the menu must already be gone then, or it
  // stays drawn behind the dialog.
  await t.page.evaluate(() => {
    const ask = window.confirm.bind(window);
    window.confirm = (text) => {
      window.__menuAtConfirm = document.querySelector('[role="menu"]') !== null;
      return ask(text);
    };
  });
  await menu.getByRole("menuitem", { name: "删除 3 项" }).click();
  await t.waitForCall("remote_fs_delete");
  assert.equal(await t.page.evaluate(() => window.__menuAtConfirm), false, "the menu was still shown when the question came");
  const [del] = await t.calls("remote_fs_delete");
  assert.deepEqual(del.args.paths, ["~/A.txt", "~/c.log", "~/d.bin"]);
  assert.equal(typeof del.args.taskId, "number");
  assert.match(del.args.onEvent, /^__CHANNEL__:/);
  // Success: relisted without the cache, multi-selection emptied.
  await t.waitForCall("remote_fs_invalidate_cache");
  await t.waitForCall("remote_fs_list_v2");
  assert.deepEqual((await t.calls("remote_fs_invalidate_cache")).map((c) => c.args.path), ["~"]);
  await t.page.getByText("已选 3 项").waitFor({ state: "detached" });
  const task = t.page.locator(".rfs-task-row");
  await task.and(t.page.locator("[data-state=done]")).waitFor();
  assert.match(await task.textContent(), /删除 3 项3\/3/);
  await t.close();
});

test("a transfer's progress, its cancel with the job's token, and clearing the row", async () => {
  const t = await openBrowser({
    ...listing({ "~": HOME }),
    "plugin:dialog|open": { value: "/home/me/Downloads" },
    remote_fs_download: { defer: true },
    remote_fs_delete: { defer: true },
  });
  await captureChannels(t.page);
  await row(t.page, "e.txt").waitFor();
  await row(t.page, "c.log").click({ button: "right" });
  await t.page.getByRole("menuitem", { name: "下载", exact: true }).click();
  await t.waitForPending("remote_fs_download");
  const [dialog] = await t.calls("plugin:dialog|open");
  assert.deepEqual(dialog.args, { directory: true, multiple: false, title: "选择下载到的本地目录" });
  const [dl] = await t.calls("remote_fs_download");
  assert.deepEqual([dl.args.paths, dl.args.localDir], [["~/c.log"], "/home/me/Downloads"]);

  const taskRow = t.page.locator(`.rfs-task-row[data-task-id="${dl.args.taskId}"]`);
  await taskRow.getByText("下载 1 项").waitFor();
  await sendProgress(t.page, progress(dl.args.taskId, "started", 0, 4));
  await sendProgress(t.page, progress(dl.args.taskId, "progress", 1, 4, "~/c.log"));
  await taskRow.getByText("1/4").waitFor();
  assert.equal(await taskRow.locator(".rfs-task-count").getAttribute("title"), "~/c.log");
  assert.equal(await taskRow.locator(".rfs-task-fill").evaluate((el) => el.style.width), "25%");

  // While it runs the batch toolbar's delete is disabled.
  await row(t.page, "A.txt").click({ modifiers: ["Control"] });
  assert.equal(await t.page.getByRole("toolbar", { name: "批量操作" }).getByRole("button", { name: "删除" }).isDisabled(), true);

  await taskRow.getByRole("button", { name: "取消" }).click();
  await t.waitForCall("remote_fs_cancel");
  assert.ok((await t.calls("remote_fs_cancel")).some((c) => c.args.cancelTokenId === dl.args.cancelTokenId));
  // The row follows only the records: still running until "cancelled" arrives.
  assert.equal(await taskRow.getAttribute("data-state"), "progress");
  await sendProgress(t.page, progress(dl.args.taskId, "cancelled", 1, 4, null, null));
  await t.settle("remote_fs_download", { value: null });
  await taskRow.getByRole("button", { name: "清除" }).click();
  await t.page.getByTestId("rfs-task-panel").waitFor({ state: "detached" });

  // A download with no folder chosen creates no task (the multi-selection,
  // A.txt, is what the menu of another file downloads).
  await t.setAnswer("plugin:dialog|open", { value: null });
  await row(t.page, "e.txt").click({ button: "right" });
  await t.page.getByRole("menuitem", { name: "下载", exact: true }).click();
  await t.waitForCall("plugin:dialog|open", 2);
  await t.page.waitForTimeout(100);
  assert.equal((await t.calls("remote_fs_download")).length, 1);
  assert.equal(await t.page.locator(".rfs-task-row").count(), 0);
  await t.close();
});

test("a call that fails ends its running row failed with the call's text, clearable; a row a record ended keeps that end", async () => {
  const refused = "路径不存在: ~/d.bin";
  const died = "scheduler join failed: task 7 panicked";
  // Task ids count from 1 on each page, one per job in the order started.
  const t = await openBrowser({
    ...listing({ "~": HOME }),
    remote_fs_delete: {
      sequence: [
        { error: refused },
        { events: [progress(2, "started", 0, 2), progress(2, "progress", 1, 2, "~/c.log")], error: died },
        { events: [progress(3, "started", 0, 2), progress(3, "cancelled", 1, 2, "~/d.bin")], error: "操作已取消" },
      ],
    },
  });
  await t.page.evaluate(() => {
    const warn = console.warn.bind(console);
    window.__warnings = [];
    console.warn = (...args) => {
      window.__warnings.push(args.map(String).join(" "));
      warn(...args);
    };
  });
  t.page.on("dialog", (d) => void d.accept());
  await row(t.page, "c.log").click();
  await row(t.page, "d.bin").click({ modifiers: ["Shift"] });
  const batchDelete = t.page.getByRole("toolbar", { name: "批量操作" }).getByRole("button", { name: "删除" });
  const cases = [
    // [task id, its end, the row's message, its count]
    [1, "error", refused, null], // refused before any record
    [2, "error", died, "1/2"], // records, but none that ends the job
    [3, "cancelled", null, "1/2"], // the record's end stands; the reply changes nothing
  ];
  for (const [taskId, state, message, count] of cases) {
    assert.equal(await batchDelete.isDisabled(), false, `before job ${taskId}: no row is left running`);
    await batchDelete.click();
    // The call has failed (its warning is written), and the page has drawn
    // what followed.
    await t.page.waitForFunction((n) => window.__warnings.length >= n, taskId);
    await t.page.waitForTimeout(100);
    const taskRow = t.page.locator(`.rfs-task-row[data-task-id="${taskId}"]`);
    assert.equal(await taskRow.getAttribute("data-state"), state, `job ${taskId}`);
    const shown = taskRow.locator(".rfs-task-message");
    assert.deepEqual(await shown.allTextContents(), message ? [message] : [], `job ${taskId}`);
    if (message) assert.equal(await shown.getAttribute("title"), message);
    assert.deepEqual(await taskRow.locator(".rfs-task-count").allTextContents(), count ? [count] : [], `job ${taskId}`);
    assert.equal(await taskRow.getByRole("button").getAttribute("title"), "清除", `job ${taskId}`);
  }
  assert.deepEqual((await t.calls("remote_fs_delete")).map((c) => c.args.paths), Array(3).fill(["~/c.log", "~/d.bin"]));
  const warnings = await t.page.evaluate(() => window.__warnings);
  assert.deepEqual(warnings, [refused, died, "操作已取消"].map((e) => `remote_fs_delete failed ${e}`));
  assert.equal((await t.calls("remote_fs_invalidate_cache")).length, 0, "no relisting after a failure");
  assert.equal(await batchDelete.isDisabled(), false);
  for (const taskId of [2, 1, 3]) await t.page.locator(`.rfs-task-row[data-task-id="${taskId}"]`).getByRole("button", { name: "清除" }).click();
  await t.page.getByTestId("rfs-task-panel").waitFor({ state: "detached" });
  await t.close();
});

test("drop upload: only inside the browser's rectangle, into the current path, then relisted", async () => {
  const t = await openBrowser({ ...listing({ "~": HOME }), remote_fs_upload: { events: [progress(1, "done", 1, 1)] } });
  await row(t.page, "e.txt").waitFor();
  await t.page.waitForFunction(() => (window.__listeners["orvane://drag-drop"] ?? []).length > 0);
  const box = await t.page.getByTestId("rfs-root").boundingBox();
  const inside = { x: Math.round(box.x + box.width - 2), y: Math.round(box.y + box.height - 2) };
  await t.fire("orvane://drag-drop", { type: "enter", paths: ["/tmp/x.txt"], position: inside });
  await t.page.getByText("松开上传到当前目录").waitFor();
  await t.fire("orvane://drag-drop", { type: "leave" });
  await t.page.getByText("松开上传到当前目录").waitFor({ state: "detached" });
  await t.fire("orvane://drag-drop", { type: "drop", paths: ["/tmp/x.txt"], position: { x: 5, y: 5 } });
  await t.page.waitForTimeout(100);
  assert.equal((await t.calls("remote_fs_upload")).length, 0, "a drop outside uploads nothing");
  await t.clearCalls();
  await t.fire("orvane://drag-drop", { type: "drop", paths: ["/tmp/x.txt", "/tmp/y.txt"], position: inside });
  await t.waitForCall("remote_fs_upload");
  const [up] = await t.calls("remote_fs_upload");
  assert.deepEqual([up.args.localPaths, up.args.remoteDir], [["/tmp/x.txt", "/tmp/y.txt"], "~"]);
  await t.waitForCall("remote_fs_invalidate_cache");
  await t.page.getByText("上传 2 项").waitFor();
  await t.close();
});

test("keys move the selection, but not when typed into the path field; blank menu is the browser's only", async () => {
  const t = await openBrowser(listing({ "~": HOME, "~/docs": DOCS }));
  await row(t.page, "e.txt").waitFor();
  const root = t.page.getByTestId("rfs-root");
  await root.focus();
  await root.press("j");
  await root.press("ArrowDown");
  await current(t.page).locator(".rfs-row.selected", { hasText: "b.txt" }).waitFor();
  await root.press("End");
  await current(t.page).locator(".rfs-row.selected", { hasText: "e.txt" }).waitFor();
  await root.press("Home");
  await current(t.page).locator(".rfs-row.selected", { hasText: "docs" }).waitFor();

  const field = t.page.getByLabel("路径", { exact: true });
  await field.focus();
  await field.press("End");
  await field.press("Delete");
  await field.press("ArrowDown");
  assert.equal((await t.calls("remote_fs_delete")).length, 0);
  await current(t.page).locator(".rfs-row.selected", { hasText: "docs" }).waitFor();

  await root.press("Enter");
  await row(t.page, "x.md").waitFor();
  await root.press("Backspace");
  await row(t.page, "e.txt").waitFor();
  // Back at ~, the row entered last is highlighted again.
  await current(t.page).locator(".rfs-row.selected", { hasText: "docs" }).waitFor();

  // Right-click on the blank area below the rows: one menu, the browser's.
  const col = await current(t.page).boundingBox();
  await t.page.mouse.click(col.x + 40, col.y + col.height - 10, { button: "right" });
  const items = t.page.getByRole("menuitem");
  assert.deepEqual(await items.allTextContents(), ["复制当前路径", "收藏当前路径", "上传文件…", "刷新当前目录"]);
  await t.page.keyboard.press("Escape");
  await t.page.getByRole("menu").waitFor({ state: "detached" });
  await t.close();
});

test("preview: text read with the 4 MiB head, too-large files unread, a newer selection cancels the older read", async () => {
  const big = ent("big.bin", "file", 4194305);
  const t = await openBrowser({
    ...listing({ "~": [ent("a.txt", "file", 20), ent("b.txt", "file", 30), big, ent("photo.JPG", "file", 20_000_000)] }),
    remote_fs_read_head: { defer: true },
    remote_fs_filetype: { value: "text/plain" },
    remote_fs_image_thumbnail: { value: { bytes_b64: "AAAA", truncated: false, total_size: 3 } },
  });
  await row(t.page, "a.txt").click();
  await t.waitForPending("remote_fs_read_head");
  const [first] = await t.calls("remote_fs_read_head");
  assert.deepEqual(first.args, { cfg: first.args.cfg, path: "~/a.txt", maxBytes: 4194304, mtime: 1700000000, cancelTokenId: first.args.cancelTokenId });
  await row(t.page, "b.txt").click();
  await t.waitForCall("remote_fs_read_head", 2);
  assert.ok((await t.calls("remote_fs_cancel")).some((c) => c.args.cancelTokenId === first.args.cancelTokenId));
  // The first read fails as cancelled, the second one answers.
  await t.settle("remote_fs_read_head", { error: "操作已取消" });
  await t.settle("remote_fs_read_head", { value: { bytes_b64: Buffer.from("second file").toString("base64"), truncated: false, total_size: 11 } });
  const preview = t.page.getByTestId("rfs-preview");
  await preview.getByText("second file").waitFor();
  assert.equal(await t.page.getByText("操作已取消").count(), 0);
  assert.match(await preview.locator(".rfs-preview-meta").textContent(), /30 B.*· text\/plain/);

  await row(t.page, "big.bin").click();
  await preview.getByText("文件 4.0 MB 超过预览上限 4.0 MB").waitFor();
  assert.equal((await t.calls("remote_fs_read_head")).length, 2, "no read for a file above the limit");

  await row(t.page, "photo.JPG").click();
  await preview.locator("img").waitFor();
  const [thumb] = await t.calls("remote_fs_image_thumbnail");
  assert.deepEqual([thumb.args.path, thumb.args.maxDim], ["~/photo.JPG", 2048]);
  assert.equal(await preview.locator("img").getAttribute("src"), "data:image/jpeg;base64,AAAA");
  await t.close();
});

// Where the visible text of an element ends, and how much of it is scrolled
// out of sight: the rectangles of its text, clipped by the scrolling body
// (the preview's, a listing's, or the grid itself).
async function textExtent(locator) {
  return locator.evaluate((e) => {
    const range = document.createRange();
    range.selectNodeContents(e);
    const rects = [...range.getClientRects()];
    const column = e.closest(".rfs-col").getBoundingClientRect();
    const body = e.closest(".rfs-preview-body, .rfs-col-scroll, .rfs-thumb-grid");
    return { right: Math.max(...rects.map((r) => r.right)), columnRight: column.right, hidden: body.scrollWidth - body.clientWidth };
  });
}

test("preview at the window's first size: a hex dump shows whole rows, a long error wraps inside the column", async () => {
  const bytes = Buffer.from(Array.from({ length: 40 }, (_, i) => (i * 7) % 256));
  const longPath = "/srv/backups/" + "nightly_snapshot_of_the_whole_workspace_".repeat(3) + "20261215.tar";
  const t = await openBrowser({
    ...listing({ "~": [ent("data.bin", "file", 40), ent("photo.png"), ent("gone.txt")] }),
    remote_fs_read_head: { byArg: "path", values: { "~/data.bin": { bytes_b64: bytes.toString("base64"), truncated: false, total_size: 40 } } },
    remote_fs_filetype: { value: "application/octet-stream" },
    remote_fs_image_thumbnail: { error: "远端错误: 远端缺少 magick / convert / ffmpeg，无法生成缩略图" },
  });
  const preview = t.page.getByTestId("rfs-preview");
  await row(t.page, "data.bin").click();
  const dump = preview.locator(".rfs-preview-hex");
  await dump.waitFor();
  // The first row with all its 16 bytes and its character column, unchanged.
  const first = (await dump.textContent()).split("\n")[0];
  const head = [...bytes.subarray(0, 16)];
  const hexes = head.map((b) => b.toString(16).padStart(2, "0")).join(" ").padEnd(48);
  assert.equal(first, `00000000  ${hexes}  ${head.map((b) => (b >= 32 && b <= 126 ? String.fromCharCode(b) : ".")).join("")}`);
  const hex = await textExtent(dump);
  assert.ok(hex.hidden <= 0 && hex.right <= hex.columnRight, `a hex row reaches ${hex.right}, the column ends at ${hex.columnRight}, ${hex.hidden} px scrolled away`);

  for (const [name, answer] of [["photo.png", null], ["gone.txt", { error: `路径不存在: ${longPath}` }]]) {
    if (answer) await t.setAnswer("remote_fs_read_head", answer);
    await row(t.page, name).click();
    const error = preview.locator(".error-line");
    await error.waitFor();
    const extent = await textExtent(error);
    assert.ok(extent.hidden <= 0 && extent.right <= extent.columnRight, `${name}: the error reaches ${extent.right}, the column ends at ${extent.columnRight}`);
  }
  assert.match(await preview.locator(".error-line").textContent(), /^⚠ 路径不存在: \/srv\/backups\//);
  await t.close();
});

test("bookmarks: the star adds the current path, a pill shows its base name and navigates", async () => {
  const mark = (path, name = null) => ({ host_key: "root@box:22", path, name, added_at: 1 });
  const t = await openBrowser({
    ...listing({ "~": HOME, "~/docs": DOCS }),
    remote_fs_bookmarks_list: { value: [] },
    remote_fs_bookmarks_add: { value: [mark("~/docs")] },
    remote_fs_bookmarks_remove: { error: "写入失败" },
  });
  await t.page.getByText("尚无书签 — 点击右侧 ☆ 收藏当前路径").waitFor();
  const [list] = await t.calls("remote_fs_bookmarks_list");
  assert.deepEqual(list.args, { hostKey: "root@box:22" });
  await row(t.page, "docs").dblclick();
  await row(t.page, "x.md").waitFor();
  await t.page.getByRole("button", { name: "收藏当前路径" }).click();
  await t.page.locator(".rfs-bookmark-pill", { hasText: "docs" }).waitFor();
  assert.deepEqual((await t.calls("remote_fs_bookmarks_add")).map((c) => c.args), [{ hostKey: "root@box:22", path: "~/docs", name: null }]);
  const star = t.page.getByRole("button", { name: "取消收藏当前路径" });
  assert.match(await star.getAttribute("class"), /\bon\b/);
  // A failed remove keeps the list and shows the marker.
  await star.click();
  const marker = t.page.getByText("书签错误");
  await marker.waitFor();
  assert.equal(await marker.getAttribute("title"), "写入失败");
  await t.page.locator(".rfs-bookmark-pill", { hasText: "docs" }).waitFor();
  await t.close();
});

test("disabled (local profile, no host) or on the mobile files page: no listing or bookmark request it does not show", async () => {
  const local = { id: "loc", name: "本机服务", kind: "local", config: cfg({ host: "localhost", username: "local", localPort: 8787 }) };
  const noHost = sshProfile("nh", "empty", { username: "root" });
  const answers = { remote_fs_bookmarks_list: { value: [] }, remote_fs_list_v2: { value: [] } };
  for (const profile of [local, noHost]) {
    const t = await h.openPage({ storage: stored([profile]), answers });
    await openView(t.page, "会话");
    await t.page.getByText("未连接到远端，或当前为本地视图。").waitFor();
    await t.page.waitForTimeout(200);
    assert.equal((await t.calls("remote_fs_list_v2")).length, 0, profile.id);
    assert.equal((await t.calls("remote_fs_bookmarks_list")).length, 0, profile.id);
    await t.close();
  }
  // The mobile files page lists the folder but has no bookmark bar.
  const connected = { p1: { url: "http://127.0.0.1:32777/", remoteUrl: "http://127.0.0.1:32777/", localPort: 32777 } };
  const m = await h.openPage({
    storage: stored([box], "p1", { "orvane-dev-desktop-connections": JSON.stringify(connected) }),
    answers: { ...answers, remote_fs_list_v2: { byArg: "path", values: { "~": HOME } }, cached_connection_status: { value: { localPort: 32777, remotePort: 8787, installRoot: "", url: "http://127.0.0.1:32777/", embedUrl: "" } } },
    viewport: { width: 390, height: 844 },
  });
  await m.page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "文件" }).click();
  await row(m.page, "e.txt").waitFor();
  await m.page.waitForTimeout(200);
  assert.equal((await m.calls("remote_fs_bookmarks_list")).length, 0);
  await m.close();
});

test("a navigation never reads or previews the old folder's names under the new path", async () => {
  const t = await openBrowser({
    ...listing({ "~": [ent("docs", "dir"), ent("a.png"), ent("b.png")], "~/docs": [ent("x.md")] }),
    remote_fs_read_head: { value: { bytes_b64: "iVBO", truncated: true, total_size: 10 } },
    remote_fs_image_thumbnail: { value: { bytes_b64: "AAAA", truncated: false, total_size: 3 } },
    remote_fs_filetype: { value: "text/plain" },
  });
  const readPaths = async () =>
    [...(await t.calls("remote_fs_read_head")), ...(await t.calls("remote_fs_image_thumbnail"))].map((c) => c.args.path);
  await row(t.page, "b.png").waitFor();
  // Into docs, preview x.md, back up: ~ highlights docs and previews nothing under ~ from docs.
  await row(t.page, "docs").dblclick();
  await row(t.page, "x.md").click();
  await t.page.getByTestId("rfs-preview").waitFor();
  await t.page.getByTestId("rfs-root").press("Backspace");
  await current(t.page).locator(".rfs-row.selected", { hasText: "docs" }).waitFor();
  // In the grid, entering docs reads no image of ~ under ~/docs.
  await t.page.getByRole("button", { name: "缩略图视图" }).click();
  await t.page.getByTestId("rfs-thumb-grid").locator("img").first().waitFor({ state: "attached" });
  await t.page.getByTestId("rfs-thumb-grid").locator(".rfs-thumb-cell", { hasText: "docs" }).dblclick();
  await t.page.getByTestId("rfs-thumb-grid").locator(".rfs-thumb-cell", { hasText: "x.md" }).waitFor();
  await t.page.waitForTimeout(100);
  const reads = await readPaths();
  assert.deepEqual([...new Set(reads)].sort(), ["~/a.png", "~/b.png", "~/docs/x.md"]);
  await t.close();
});

test("a switch of profile never reads the old host's names on the new host", async () => {
  const other = sshProfile("p2", "other", { host: "h2", username: "kim" });
  const connected = { p2: { url: "http://127.0.0.1:32778/", remoteUrl: "http://127.0.0.1:32778/", localPort: 32778 } };
  const t = await h.openPage({
    storage: stored([box, other], "p1", { "orvane-dev-desktop-connections": JSON.stringify(connected) }),
    answers: {
      remote_fs_list_v2: { defer: true },
      remote_fs_bookmarks_list: { value: [] },
      remote_fs_read_head: { value: { bytes_b64: "iVBO", truncated: true, total_size: 10 } },
      cached_connection_status: { value: { localPort: 32778, remotePort: 8787, installRoot: "", url: "http://127.0.0.1:32778/", embedUrl: "" } },
    },
  });
  await openView(t.page, "会话");
  await t.waitForPending("remote_fs_list_v2");
  await t.settle("remote_fs_list_v2", { value: [ent("a.png"), ent("b.png")] });
  await t.page.getByRole("button", { name: "缩略图视图" }).click();
  await t.page.getByTestId("rfs-thumb-grid").locator("img").first().waitFor({ state: "attached" });
  await t.page.locator(".side-item", { hasText: "other" }).click();
  await t.page.waitForFunction(() => window.__pending.some((p) => p.cmd === "remote_fs_list_v2" && p.args.cfg.host === "h2"));
  await t.page.waitForTimeout(100);
  const onNewHost = (await t.calls("remote_fs_read_head")).filter((c) => c.args.cfg.host === "h2");
  assert.deepEqual(onNewHost.map((c) => c.args.path), []);
  await t.close();
});

test("late work of a gone browser and an overtaken refresh list nothing", async () => {
  const t = await openBrowser({ ...listing({ "~": HOME, "/srv/x": [ent("y")], "/srv": [ent("x", "dir")] }), remote_fs_delete: { defer: true }, remote_fs_invalidate_cache: { defer: true } });
  await row(t.page, "e.txt").click();
  // A refresh waits for its invalidation while a navigation overtakes it.
  await t.page.getByRole("button", { name: "刷新（清缓存）" }).click();
  await t.waitForPending("remote_fs_invalidate_cache");
  const field = t.page.getByLabel("路径", { exact: true });
  await field.fill("/srv/x");
  await field.press("Enter");
  await row(t.page, "y").waitFor();
  await t.settle("remote_fs_invalidate_cache", { value: null });
  await t.page.waitForTimeout(100);
  assert.deepEqual((await t.calls("remote_fs_list_v2")).filter((c) => c.args.path === "~").length, 1, "the overtaken refresh lists nothing");

  // A delete that ends after the browser went away relists nothing.
  await row(t.page, "y").click();
  t.page.once("dialog", (d) => void d.accept());
  await t.page.getByTestId("rfs-root").press("Delete");
  await t.waitForPending("remote_fs_delete");
  await t.setAnswer("remote_fs_invalidate_cache", { value: null });
  await openView(t.page, "主页");
  await t.clearCalls();
  await t.settle("remote_fs_delete", { value: null });
  await t.page.waitForTimeout(100);
  assert.deepEqual((await t.calls()).filter((c) => c.cmd.startsWith("remote_fs_")).map((c) => c.cmd), []);
  assert.deepEqual(t.pageErrors, []);
  await t.close();
});

test("grid view: the first 32 KiB of each image only; a parent-column click opens a sibling", async () => {
  const t = await openBrowser({
    ...listing({ "~": [ent("docs", "dir"), ent("shot.PNG"), ent("notes.txt"), ent("anim.gif")], "~/docs": DOCS, "~/other": [] }),
    remote_fs_read_head: { byArg: "path", values: { "~/shot.PNG": { bytes_b64: "iVBO", truncated: true, total_size: 1_000_000 } } },
  });
  await row(t.page, "notes.txt").waitFor();
  await t.page.getByRole("button", { name: "缩略图视图" }).click();
  const grid = t.page.getByTestId("rfs-thumb-grid");
  await grid.locator("img").waitFor({ state: "attached" });
  const reads = await t.calls("remote_fs_read_head");
  assert.deepEqual(reads.map((c) => [c.args.path, c.args.maxBytes]).sort(), [["~/anim.gif", 32768], ["~/shot.PNG", 32768]]);
  assert.equal(await grid.locator("img").getAttribute("src"), "data:image/png;base64,iVBO");
  assert.equal(new Set(reads.map((c) => c.args.cancelTokenId)).size, 2);
  // Double-click on a folder cell enters it; the parent column then lists ~.
  await grid.locator(".rfs-thumb-cell", { hasText: "docs" }).dblclick();
  await t.page.getByTestId("rfs-thumb-grid").locator(".rfs-thumb-cell", { hasText: "x.md" }).waitFor();
  await t.page.getByRole("button", { name: "列表视图" }).click();
  // A file in the parent column is only selected; a folder there is opened.
  await t.page.getByTestId("rfs-col-parent").locator(".rfs-row", { hasText: "notes.txt" }).dblclick();
  assert.equal(await t.page.getByLabel("路径", { exact: true }).inputValue(), "~/docs");
  await t.close();
});

test("the row menu by keyboard: focus on its first item, arrows and End move, Enter runs the item only, focus returns", async () => {
  const t = await openBrowser(listing({ "~": HOME, "~/docs": DOCS }));
  await row(t.page, "e.txt").click({ button: "right" });
  const focused = () => t.page.evaluate(() => document.activeElement?.textContent ?? "");
  await t.page.getByRole("menu").waitFor();
  assert.equal(await focused(), "复制路径");
  await t.page.keyboard.press("ArrowDown");
  assert.equal(await focused(), "下载");
  await t.page.keyboard.press("End");
  assert.equal(await focused(), "刷新当前目录");
  await t.page.keyboard.press("Enter");
  await t.waitForCall("remote_fs_invalidate_cache");
  await t.page.getByRole("menu").waitFor({ state: "detached" });
  assert.equal(await t.page.getByLabel("路径", { exact: true }).inputValue(), "~", "Enter did not open a folder behind the menu");
  assert.equal(await t.page.getByTestId("rfs-root").evaluate((el) => el === document.activeElement), true);
  await t.close();
});
