// The sync account and cloud-host sections in the built page against the
// recording bridge: browser sign-in with a deep-link or pasted ticket, the
// refresh token only through the secret commands, the expired sign-in at
// start-up, and listing / importing / pushing cloud hosts.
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

const ACCOUNT_KEY = "orvane_dev.sync_account";
const A = sshProfile("1765700000000-a1", "box A", { host: "box.example", username: "kim", port: 22 });
const B = sshProfile("1765700000000-b2", "box B", { host: "new.example", username: "kim", port: 2222, privateKey: "~/.ssh/id_ed25519" });
const account = { display_name: "Kim Lee", email: "kim@example.org", external_sub: "sub-0123456789abcdefghij", subject_source: "oidc", org_id: 42 };
const ok = (body) => ({ value: { status: 200, body } });

async function openAccount(page) {
  await page.getByRole("button", { name: "设置", exact: true }).click();
  await page.locator('[data-section="account"]').waitFor();
}

// Answers the oldest open sync_api_request after checking what it asked.
async function answerRequest(page, expect, outcome) {
  await page.waitForFunction(() => window.__pending.some((p) => p.cmd === "sync_api_request"), null, { timeout: 20000 });
  const args = await page.evaluate(() => window.__pending.find((p) => p.cmd === "sync_api_request").args);
  expect(args);
  await page.evaluate((o) => window.__settle("sync_api_request", o), outcome);
  return args;
}

// Everything the page kept or logged must be free of the secrets.
async function assertNoSecrets(page, secrets) {
  const storage = await page.evaluate(() => JSON.stringify(Object.entries(localStorage)));
  const logs = JSON.stringify(await callsOf(page, "write_desktop_log"));
  const text = await page.evaluate(() => document.body.innerText);
  for (const secret of secrets) {
    assert.ok(!storage.includes(secret), `${secret} in local storage`);
    assert.ok(!logs.includes(secret), `${secret} in the desktop log`);
    assert.ok(!text.includes(secret), `${secret} on screen`);
  }
}

test("sign-in: start, deep-link ticket, exchange, refresh token only in the credential store, hosts listed", async () => {
  const page = await openAt(harness, { storage: stored([A, B], A.id), answers: { sync_api_request: { defer: true } } });
  await openAccount(page);
  await page.getByRole("button", { name: "登录 kestrin" }).click();
  await answerRequest(page, (a) => {
    assert.equal(a.method, "GET");
    assert.match(a.path, /^\/auth\/start\?device_label=orvane-dev\+%C2%B7\+/);
    assert.equal(a.accessToken, null);
  }, ok({ authorize_url: "https://auth.example/authorize?s=1" }));
  await page.getByRole("button", { name: "重新打开授权页" }).waitFor();
  assert.deepEqual((await callsOf(page, "open_external_url")).map((c) => c.args), [{ url: "https://auth.example/authorize?s=1" }]);
  assert.equal(await page.getByRole("link", { name: "手动打开授权页" }).getAttribute("href"), "https://auth.example/authorize?s=1");
  await page.getByPlaceholder("一串 url-safe 字符串，60 秒内有效").waitFor();

  // Other schemes and blank tickets are passed over; the first real ticket wins.
  await page.evaluate(() =>
    window.__emit("orvane-dev-deep-link", ["https://x/?ticket=WRONG", "orvane-dev://auth?ticket=%20", "orvane-dev://auth?ticket=TICKET-1", "orvane-dev://auth?ticket=TICKET-2"]),
  );
  await answerRequest(page, (a) => {
    assert.equal(a.method, "POST");
    assert.equal(a.path, "/auth/exchange");
    assert.deepEqual(a.body, { ticket: "TICKET-1" });
  }, ok({ account, refresh_token: "RT-SECRET", access_token: "AT-SECRET", access_expires_at: "2999-01-01T00:00:00Z" }));
  await page.getByTestId("account-card").waitFor();
  const card = await page.getByTestId("account-card").innerText();
  for (const line of ["Kim Lee", "kim@example.org", "sub · sub-0123456789abcdefghij", "来源 · oidc", "org · 42"]) assert.ok(card.includes(line), line);
  assert.deepEqual((await callsOf(page, "secret_set")).filter((c) => c.args.key === "sync_refresh_token").map((c) => c.args), [{ key: "sync_refresh_token", value: "RT-SECRET" }]);
  assert.deepEqual(JSON.parse((await harness_storage(page))[ACCOUNT_KEY]), { account });

  // The automatic listing runs once with the access token held in memory.
  await answerRequest(page, (a) => {
    assert.equal(a.path, "/ssh_hosts?since_cursor=0");
    assert.equal(a.accessToken, "AT-SECRET");
  }, ok({ hosts: [
    { id: "h1", rev: 3, deleted_at: null, payload: { display_name: "Box A cloud", hostname: "BOX.example", username: "kim", port: 22, auth_type: "password" } },
    { id: "h2", rev: 4, deleted_at: "2026-01-01", payload: { hostname: "new.example", username: "kim", port: 2222 } },
    { id: "abcdefghijk", rev: 5, deleted_at: null, payload: { hostname: "other.example", port: 2200, auth_type: "key" } },
  ] }));
  await assertNoSecrets(page, ["RT-SECRET", "AT-SECRET", "TICKET-1"]);

  await page.getByRole("button", { name: "云端 SSH 主机" }).click();
  const cards = page.getByTestId("cloud-host");
  await page.waitForFunction(() => document.querySelectorAll("[data-testid=cloud-host]").length === 2);
  assert.match(await cards.nth(0).innerText(), /Box A cloud[\s\S]*kim@BOX\.example[\s\S]*rev 3 · 密码[\s\S]*已在本机/);
  assert.match(await cards.nth(1).innerText(), /other\.example[\s\S]*other\.example:2200[\s\S]*rev 5 · 密钥[\s\S]*导入到连接列表/);
  // The deleted host does not count: B is still a candidate.
  assert.equal((await page.getByTestId("push-hosts").innerText()).trim(), "推送本机 SSH (1)");

  await page.getByTestId("push-hosts").click();
  await answerRequest(page, (a) => {
    assert.equal(a.method, "POST");
    assert.equal(a.path, "/ssh_hosts");
    assert.deepEqual(a.body, {
      payload: { display_name: "box B", hostname: "new.example", port: 2222, username: "kim", auth_type: "key", identity_file_path: "~/.ssh/id_ed25519" },
      schema_version: 1,
    });
  }, { value: { status: 500, body: { detail: "db down" } } });
  await answerRequest(page, (a) => assert.equal(a.path, "/ssh_hosts?since_cursor=0"), { error: "offline" });
  await page.getByText("已推送 0 个本机主机到云端（1 个失败）").waitFor();
  assert.equal(await page.locator('[data-section="cloud-hosts"] .sync-error').innerText(), "推送失败 1 个：\nbox B: db down (HTTP 500)");

  await cards.nth(1).getByRole("button", { name: "导入到连接列表" }).click();
  await page.getByText("已导入 other.example 到本机连接列表").waitFor();
  await page.waitForFunction((k) => JSON.parse(localStorage.getItem(k)).length === 3, KEYS.profiles);
  const saved = JSON.parse((await harness_storage(page))[KEYS.profiles]);
  assert.equal(saved[2].name, "other.example");
  assert.deepEqual([saved[2].config.host, saved[2].config.port, saved[2].config.username], ["other.example", 2200, ""]);

  // A ticket arriving while signed in changes nothing.
  const before = (await callsOf(page, "sync_api_request")).length;
  await page.evaluate(() => window.__emit("orvane-dev-deep-link", ["orvane-dev://auth?ticket=LATE"]));
  await page.waitForTimeout(100);
  assert.equal((await callsOf(page, "sync_api_request")).length, before);

  await page.getByRole("button", { name: "账号", exact: true }).click();
  await page.getByRole("button", { name: "退出登录" }).click();
  await page.getByRole("button", { name: "登录 kestrin" }).waitFor();
  assert.equal((await callsOf(page, "secret_del")).filter((c) => c.args.key === "sync_refresh_token").length, 1);
  assert.equal((await harness_storage(page))[ACCOUNT_KEY], undefined);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

async function harness_storage(page) {
  return page.evaluate(() => Object.fromEntries(Object.entries(localStorage)));
}

test("pasted ticket: blank is refused, surrounding blanks trimmed, a failed exchange stays awaiting", async () => {
  const page = await openAt(harness, { storage: stored([A], A.id), answers: { sync_api_request: { defer: true } } });
  await openAccount(page);
  await page.getByRole("button", { name: "登录 kestrin" }).click();
  await answerRequest(page, () => {}, ok({ authorize_url: "https://auth.example/a" }));
  const field = page.getByPlaceholder("一串 url-safe 字符串，60 秒内有效");
  await field.press("Enter");
  await page.getByText("请粘贴登录页给出的 ticket").waitFor();
  assert.equal(await page.getByRole("button", { name: "提交" }).isDisabled(), true);
  await field.fill("  PASTED-1  ");
  await page.getByRole("button", { name: "提交" }).click();
  await answerRequest(page, (a) => assert.deepEqual(a.body, { ticket: "PASTED-1" }), { value: { status: 400, body: { detail: "ticket expired" } } });
  await page.getByText("ticket expired (HTTP 400)").waitFor();
  await page.getByRole("button", { name: "重新打开授权页" }).waitFor();
  await field.waitFor();
  await page.getByRole("button", { name: "查看日志" }).waitFor();
  assert.equal((await callsOf(page, "secret_set")).filter((c) => c.args.key === "sync_refresh_token").length, 0);
  await assertNoSecrets(page, ["PASTED-1"]);
  await page.close();
});

test("a stored sign-in whose refresh is rejected shows the expired notice and is removed", async () => {
  const page = await openAt(harness, {
    storage: stored([A], A.id, { [ACCOUNT_KEY]: JSON.stringify({ account }) }),
    answers: {
      secret_get: { byArg: "key", values: { sync_refresh_token: "RT-OLD" } },
      sync_api_request: { value: { status: 401, body: { detail: "revoked" } } },
    },
  });
  await openAccount(page);
  await page.getByText("登录已过期，请重新登录").waitFor();
  await page.getByRole("button", { name: "登录 kestrin" }).waitFor();
  const requests = (await callsOf(page, "sync_api_request")).map((c) => c.args);
  assert.deepEqual(requests, [{ method: "POST", path: "/auth/refresh", body: { refresh_token: "RT-OLD" }, accessToken: null, headers: null }]);
  assert.equal((await callsOf(page, "secret_del")).filter((c) => c.args.key === "sync_refresh_token").length, 1);
  assert.equal((await harness_storage(page))[ACCOUNT_KEY], undefined);
  await assertNoSecrets(page, ["RT-OLD"]);
  await page.close();
});
