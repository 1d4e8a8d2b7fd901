// The team space's team and published tabs in the built page against the
// recording bridge: team selection, owner-only controls, the hash-checked
// catalog install, minting / listing / revoking invites, and joining with
// an invite code that never reaches the log.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/page_harness.mjs";
import { openAt, callsOf } from "./support/page_calls.mjs";
import { sshProfile, stored } from "./support/fixtures.mjs";

let harness;
before(async () => {
  harness = await startHarness();
});
after(async () => {
  await harness?.stop();
});

const A = sshProfile("1765700000000-a1", "box A", { host: "box.example", username: "kim" });
const reply = (body, status = 200) => ({ status, body });
const routes = {
  "POST /auth/refresh": reply({ access_token: "AT", access_expires_at: "2999-01-01T00:00:00Z" }),
  "GET /v1/personal-assets?since=0": reply({ items: [], next_cursor: null }),
  "GET /v1/teams": reply({ teams: [{ id: 7, name: "后端组", role: "owner" }, { id: 8, name: "Other", role: "member" }] }),
  "GET /v1/teams/7/catalog": reply({ items: [
    { catalog_id: 1, kind: "skill", item_id: "review", version: "1.0", display_name: "Review", description: "reviews code" },
    { catalog_id: 2, kind: "skill", item_id: "review", version: "2.0", display_name: "Review 2" },
  ] }),
  "GET /v1/teams/8/catalog": reply({ items: [] }),
  "GET /v1/teams/8/members": reply({ members: [
    { account_id: 1, display_name: "Boss", role: "owner", joined_at: "2026-01-01T00:00:00Z" },
    { account_id: 2, display_name: "", role: "member", joined_at: "2026-01-02T00:00:00Z" },
  ] }),
  "GET /v1/teams/7/invites": reply({ invites: [
    { invite_id: 11, code_hint: "ab12", used_count: 0, max_uses: 1, expires_at: "2020-01-01T00:00:00Z", revoked_at: "2020-01-01T00:00:00Z" },
    { invite_id: 12, code_hint: "cd34", used_count: 0, max_uses: 1, expires_at: "2999-01-01T00:00:00Z", revoked_at: null },
  ] }),
  "POST /v1/teams/7/invites": reply({ code: "FULL-INVITE-CODE-XYZ", expires_at: "2999-01-01T00:00:00Z", max_uses: 1 }),
  "POST /v1/invites/JOIN-CODE-1/redeem": reply({ team_name: "Joined" }),
  "GET /v1/published-by-me": reply({ items: [
    { catalog_id: 5, kind: "tool", item_id: "rg", version: "3", display_name: "rg", team_id: 99, created_at: "2026-01-01T00:00:00Z", content_size: 2048 },
  ] }),
};

// Routes sync_api_request by method and path (the recording stays the harness's).
function installRoutes(table) {
  const original = window.__ORVANE__.invoke;
  window.__ORVANE__.invoke = (cmd, args) => {
    const result = original(cmd, args);
    if (cmd !== "sync_api_request") return result;
    const answer = table[`${args.method} ${args.path}`];
    return Promise.resolve(answer ?? { status: 404, body: { detail: `no route ${args.method} ${args.path}` } });
  };
}

async function openTeams() {
  const page = await openAt(harness, {
    storage: stored([A], A.id, { "orvane_dev.sync_account": JSON.stringify({ account: { external_sub: "sub-1" } }) }),
    answers: {
      secret_get: { byArg: "key", values: { sync_refresh_token: "RT" } },
      team_space_list_local: { value: { skills: [], tools: [] } },
      team_space_list_trash: { value: [] },
      team_space_list_installed: { value: [{ team_id: 7, kind: "skill", item_id: "review", version: "1.0", path: "/x" }] },
      sync_api_download: { value: { status: 200, body_b64: "QUJD", headers: { "x-orvane-content-sha256": "deadbeef" } } },
    },
  });
  await page.evaluate(installRoutes, routes);
  await page.getByRole("button", { name: "团队空间", exact: true }).click();
  return page;
}

test("owner team: catalog install with the header hash, invites minted once and listed with their status", async () => {
  const page = await openTeams();
  await page.getByRole("tab", { name: "我的团队" }).click();
  await page.getByText("#7 · 你是拥有者").waitFor();
  assert.equal(await page.getByTestId("team-row").count(), 2);
  await page.getByRole("button", { name: "解散团队" }).waitFor();

  const rows = page.getByTestId("catalog-row");
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=catalog-row]").length === 2);
  assert.match(await rows.nth(0).innerText(), /技能\s*review\s*v1\.0\s*已安装[\s\S]*Review[\s\S]*reviews code[\s\S]*卸载/);
  assert.match(await rows.nth(1).innerText(), /v2\.0[\s\S]*安装/);
  assert.doesNotMatch(await rows.nth(1).innerText(), /已安装/);
  await rows.nth(1).getByRole("button", { name: "安装" }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "team_space_install_team_bundle"));
  assert.deepEqual((await callsOf(page, "sync_api_download")).map((c) => c.args), [{ method: "GET", path: "/v1/teams/7/catalog/review/v2.0", accessToken: "AT" }]);
  assert.deepEqual((await callsOf(page, "team_space_install_team_bundle"))[0].args, {
    args: { team_id: 7, kind: "skill", item_id: "review", version: "2.0", bundle_b64: "QUJD", expected_sha256: "deadbeef" },
  });

  await page.getByRole("button", { name: "邀请码", exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=invite-row]").length === 2);
  const invites = page.getByTestId("invite-row");
  assert.match(await invites.nth(0).innerText(), /ab12…[\s\S]*使用 0\/1[\s\S]*已撤销/);
  assert.equal(await invites.nth(0).getByRole("button", { name: "撤销" }).count(), 0);
  assert.match(await invites.nth(1).innerText(), /cd34…[\s\S]*有效/);
  await page.getByRole("button", { name: "生成新邀请码" }).click();
  await page.getByTestId("new-invite").waitFor();
  assert.match(await page.getByTestId("new-invite").innerText(), /新邀请码（仅此一次，请立即复制）[\s\S]*FULL-INVITE-CODE-XYZ[\s\S]*最多 1 次/);
  const mint = (await callsOf(page, "sync_api_request")).find((c) => c.args.method === "POST" && c.args.path === "/v1/teams/7/invites");
  assert.deepEqual(mint.args.body, { ttl_seconds: 86400, max_uses: 1 });

  page.on("dialog", (d) => d.accept());
  await invites.nth(1).getByRole("button", { name: "撤销" }).click();
  await page.waitForFunction(() => window.__calls.some((c) => c.cmd === "sync_api_request" && c.args.method === "DELETE" && c.args.path === "/v1/teams/7/invites/12"));

  const logs = JSON.stringify(await callsOf(page, "write_desktop_log"));
  const storage = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
  assert.ok(!logs.includes("FULL-INVITE-CODE-XYZ") && !storage.includes("FULL-INVITE-CODE-XYZ"));
  await page.getByRole("button", { name: "关闭", exact: true }).click();
  await page.getByTestId("new-invite").waitFor({ state: "detached" });
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test("member team: no invites, no disband, no kick; joining by code keeps the code out of the log", async () => {
  const page = await openTeams();
  await page.getByRole("tab", { name: "我的团队" }).click();
  await page.getByTestId("team-row").nth(1).click();
  await page.getByText("#8 · 成员").waitFor();
  assert.equal(await page.getByRole("button", { name: "邀请码", exact: true }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "解散团队" }).count(), 0);
  await page.getByText("这个团队还没发布任何内容。Round 8 上线后会接通发布到团队的入口。").waitFor();
  await page.getByRole("button", { name: "成员", exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=member-row]").length === 2);
  assert.match(await page.getByTestId("member-row").nth(1).innerText(), /账户 #2[\s\S]*成员/);
  assert.equal(await page.getByRole("button", { name: "移出" }).count(), 0);

  await page.getByRole("button", { name: "使用邀请码加入" }).click();
  await page.getByPlaceholder("粘贴邀请码").fill("  JOIN-CODE-1 ");
  await page.getByRole("button", { name: "加入", exact: true }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.getByRole("status").getByText("已加入团队「Joined」").waitFor();
  const redeem = (await callsOf(page, "sync_api_request")).find((c) => c.args.path.startsWith("/v1/invites/"));
  assert.equal(redeem.args.path, "/v1/invites/JOIN-CODE-1/redeem");
  const logs = JSON.stringify(await callsOf(page, "write_desktop_log"));
  assert.ok(logs.includes("/v1/invites/<redacted>/redeem"));
  assert.ok(!logs.includes("JOIN-CODE-1"));

  await page.getByRole("tab", { name: "我发布的" }).click();
  await page.getByTestId("published-row").waitFor();
  assert.match(await page.getByTestId("published-row").innerText(), /工具\s*rg\s*v3\s*→ 团队 #99[\s\S]*2\.0 KB/);
  await page.close();
});
