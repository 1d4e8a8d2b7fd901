// The team space view in the built page against the recording bridge: the
// pull on opening (signed out and signed in), the skill editor with its
// put and push, the conflict dialog and its force push, tool manifest
// errors, restore under a new id, and the push to the connected service.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/page_harness.mjs";
import { openAt, callsOf } from "./support/page_calls.mjs";
import { sshProfile, stored, KEYS } from "./support/fixtures.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const A = sshProfile("1765700000000-a1", "box A", { host: "box.example", username: "kim" });
const skill = { id: "s1", body: "\n  \n# Title line\nmore", mtime: 1700000000.25, size: 20 };
const tool = { id: "t1", manifest: { name: "t", description: "runs rg", dangerous: true }, mtime: 1700000001.5, size: 30 };
const trashEntry = { trash_id: "20260101T000000Z-s2", kind: "skill", original_id: "s2", deleted_at: "2026-01-01T00:00:00Z" };
const localAnswers = {
  team_space_list_local: { value: { skills: [skill], tools: [tool] } },
  team_space_list_trash: { value: [trashEntry] },
  team_space_get_local_skill: { value: skill },
};
const signedIn = {
  "orvane_dev.sync_account": JSON.stringify({ account: { external_sub: "sub-1", display_name: "Kim" } }),
};

async function openTeamSpace(page) {
  await page.getByRole("button", { name: "团队空间", exact: true }).click();
  await page.locator(".team-space").waitFor();
}
const status = (page) => page.getByTestId("ts-status").innerText();

test("signed out: the pull reports it, lists still load, a new skill is saved locally and the warning shows", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id), answers: { ...localAnswers } });
  await openTeamSpace(page);
  await page.waitForFunction(() => document.querySelector("[data-testid=ts-status]")?.textContent === "未登录团队账户");
  assert.equal((await callsOf(page, "sync_api_request")).length, 0);
  const row = page.getByTestId("skill-row");
  assert.match(await row.innerText(), /s1\s+# Title line/);
  assert.match(await page.getByTestId("tool-row").innerText(), /t1\s*危险\s+runs rg/);
  assert.match(await page.getByTestId("trash-row").innerText(), /技能\s*s2\s+2026-01-01T00:00:00Z/);

  // An id that exists already: the editor shows the command's error and nothing is pushed.
  await page.evaluate(() => (window.__answers.team_space_put_local_skill = { sequence: [{ error: "技能 s1 已存在" }, { value: null }] }));
  await page.getByRole("button", { name: "新建技能" }).click();
  await page.getByPlaceholder("my-skill (a-z 0-9 _ -)").fill("  s1 ");
  await page.locator("textarea").fill("# body");
  await page.getByRole("button", { name: "创建" }).click();
  await page.getByText("⚠ 技能 s1 已存在").waitFor();
  assert.deepEqual((await callsOf(page, "team_space_put_local_skill")).map((c) => c.args), [{ args: { id: "s1", body: "# body", expected_mtime: 0 } }]);
  assert.equal((await callsOf(page, "team_space_get_local_skill")).length, 0);

  await page.getByPlaceholder("my-skill (a-z 0-9 _ -)").fill("s3");
  await page.getByRole("button", { name: "创建" }).click();
  await page.getByText("未登录团队账户：本机已保存，但未推送到云端").waitFor();
  await page.locator(".ts-modal").waitFor({ state: "detached" });
  assert.deepEqual((await callsOf(page, "team_space_put_local_skill"))[1].args, { args: { id: "s3", body: "# body", expected_mtime: 0 } });

  // No connected profile: nothing is pushed to a service.
  await page.getByRole("button", { name: "推送到当前远端" }).click();
  await page.waitForFunction(() => document.querySelector("[data-testid=ts-status]")?.textContent === "当前没有已连接的远端");
  assert.equal((await callsOf(page, "team_space_desktop_token")).length, 0);

  // The setting is written at once.
  await page.getByLabel("连远端时自动推送").uncheck();
  assert.equal((await page.evaluate((k) => localStorage.getItem(k), KEYS.pushOnConnect)), "0");
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test("signed in: an edit that conflicts opens the dialog, which survives the reload; keep local force-pushes the server rev", async () => {
  const conflict = { server_rev: 17, server_sha256: "0123456789abcdef0123456789abcdef", server_updated_at: "2026-02-02T10:00:00Z", server_deleted_at: "2026-02-03T00:00:00Z" };
  const page = await openAt(harness, {
    storage: stored([A], A.id, { ...signedIn, "orvane-dev-team-space.rev-table": JSON.stringify({ "skill/s1": 9 }) }),
    answers: {
      ...localAnswers,
      secret_get: { byArg: "key", values: { sync_refresh_token: "RT" } },
      sync_api_request: {
        byArg: "path",
        values: {
          "/auth/refresh": { status: 200, body: { access_token: "AT", access_expires_at: "2999-01-01T00:00:00Z" } },
          "/v1/personal-assets?since=0": { status: 200, body: { items: [], next_cursor: 4 } },
          "/v1/personal-assets/skill/s1": { status: 409, body: { detail: conflict } },
        },
      },
    },
  });
  await openTeamSpace(page);
  await page.waitForFunction(() => document.querySelector("[data-testid=ts-status]")?.textContent === "已是最新");
  assert.equal(await page.evaluate(() => localStorage.getItem("orvane-dev-team-space.cursor")), "4");

  await page.getByTestId("skill-row").getByRole("button", { name: "编辑" }).click();
  assert.equal(await page.getByPlaceholder("my-skill (a-z 0-9 _ -)").isDisabled(), true);
  await page.locator("textarea").fill("edited");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByText("同步冲突").waitFor();
  await page.waitForFunction(() => document.querySelectorAll("[role=dialog]").length === 1);
  assert.deepEqual((await callsOf(page, "team_space_put_local_skill")).map((c) => c.args), [{ args: { id: "s1", body: "edited", expected_mtime: 1700000000.25 } }]);
  const puts = (await callsOf(page, "sync_api_request")).filter((c) => c.args.method === "PUT");
  assert.equal(puts.length, 1);
  assert.equal(puts[0].args.body.rev, 9);
  const text = await dialog.innerText();
  assert.match(text, /另一台设备改过 技能 s1，本机版本与服务器不一致。/);
  assert.match(text, /服务器 rev\s+17/);
  assert.match(text, /服务器 sha256\s+0123456789abcdef01234567…/);
  assert.match(text, /状态\s+服务器上已被删除（2026-02-03T00:00:00Z）/);
  await dialog.getByRole("button", { name: "接受服务器（删除本地）" }).waitFor();

  // The reload after the push keeps the dialog open.
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "team_space_list_local").length >= 2);
  assert.equal(await dialog.count(), 1);

  await dialog.getByRole("button", { name: "保留本地版本（强制推送）" }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "sync_api_request" && c.args.method === "PUT").length === 2);
  const forced = (await callsOf(page, "sync_api_request")).filter((c) => c.args.method === "PUT")[1];
  assert.equal(forced.args.body.rev, 17);
  assert.equal(forced.args.accessToken, "AT");
  await dialog.waitFor({ state: "detached" });
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test("tool manifest that is not JSON calls nothing; restore under a taken id asks for a new one", async () => {
  const page = await openAt(harness, {
    storage: stored([A], A.id),
    answers: { ...localAnswers, team_space_restore_trash: { sequence: [{ error: "条目 s2 已存在" }, { error: "条目 s2 已存在" }, { value: "ok" }] } },
  });
  await openTeamSpace(page);
  await page.getByTestId("tool-row").waitFor();
  await page.getByRole("button", { name: "新建工具" }).click();
  const area = page.locator("textarea");
  assert.deepEqual(JSON.parse(await area.inputValue()), { name: "", description: "", command_template: "", params: [], dangerous: false, auto_enter: false });
  await page.getByPlaceholder("rg-helper (a-z 0-9 _ -)").fill("t2");
  await area.fill("{ nope");
  await page.getByRole("button", { name: "创建" }).click();
  await page.getByText(/manifest 不是合法 JSON: /).waitFor();
  assert.equal((await callsOf(page, "team_space_put_local_tool")).length, 0);
  await page.getByRole("button", { name: "取消" }).click();

  const answers = ["", "  s2-copy "];
  page.on("dialog", (d) => (d.type() === "prompt" ? d.accept(answers.shift()) : d.accept()));
  await page.getByRole("button", { name: "还原" }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "team_space_restore_trash").length === 1);
  await page.waitForTimeout(100);
  // A blank answer restores nothing.
  assert.equal((await callsOf(page, "team_space_restore_trash")).length, 1);
  await page.getByRole("button", { name: "还原" }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "team_space_restore_trash").length === 3);
  assert.deepEqual((await callsOf(page, "team_space_restore_trash")).map((c) => c.args), [
    { args: { kind: "skill", trash_id: "20260101T000000Z-s2" } },
    { args: { kind: "skill", trash_id: "20260101T000000Z-s2" } },
    { args: { kind: "skill", trash_id: "20260101T000000Z-s2", restore_as_id: "s2-copy" } },
  ]);
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "team_space_get_local_skill" && c.args.id === "s2-copy"));
  await page.close();
});

test("a save or restore whose item cannot be read back for the push is saved: warning line, lists reloaded", async () => {
  const page = await openAt(harness, {
    storage: stored([A], A.id),
    answers: { ...localAnswers, team_space_get_local_skill: { error: "读取失败: s3" }, team_space_put_local_skill: { value: null }, team_space_restore_trash: { value: null } },
  });
  await openTeamSpace(page);
  await page.getByTestId("skill-row").waitFor();
  await page.getByRole("button", { name: "新建技能" }).click();
  await page.getByPlaceholder("my-skill (a-z 0-9 _ -)").fill("s3");
  await page.locator("textarea").fill("# body");
  await page.getByRole("button", { name: "创建" }).click();
  await page.locator(".ts-modal").waitFor({ state: "detached" });
  await page.getByText("推送失败：读取失败: s3").waitFor();
  assert.equal((await callsOf(page, "team_space_list_local")).length, 2, "the lists are reloaded after the save");

  await page.getByTestId("trash-row").getByRole("button", { name: "还原" }).click();
  await page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "team_space_list_local").length === 3);
  await page.waitForTimeout(100);
  const rejections = (await callsOf(page, "write_desktop_log")).filter((c) => c.args.kind === "unhandled-rejection");
  assert.deepEqual(rejections, []);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});
