// The shell in headless Chromium with a recording bridge: what it asks the
// native side at start, the migrations of older stored state, the restore
// of cached connections, and that no password reaches local storage or
// save_desktop_config.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/page_harness.mjs";
import { KEYS, WEB_PASSWORD_KEY, cfg, openView, sshKey, sshProfile, stored } from "./support/fixtures.mjs";

let h;
before(async () => (h = await startHarness()));
after(async () => h?.stop());

const hasNoSecret = (text, secrets) => secrets.every((s) => !String(text).includes(s));

test("first start: the start-up calls in order, one default profile, nothing stored but defaults", async () => {
  const t = await h.openPage({ answers: { desktop_log_file: { value: "/tmp/desktop.log" } } });
  await t.page.getByText("欢迎回来").waitFor();
  await t.waitForCall("save_desktop_config");
  const calls = await t.calls();
  const profiles = JSON.parse((await t.storage())[KEYS.profiles]);
  assert.equal(profiles.length, 1);
  const [p] = profiles;
  assert.deepEqual([p.name, p.kind, p.config], ["默认连接", "ssh", cfg()]);
  const first = calls.slice(0, 5).map((c) => [c.cmd, c.args]);
  assert.deepEqual(first.slice(0, 2), [
    ["secret_get", { key: WEB_PASSWORD_KEY }],
    ["secret_get", { key: sshKey(p.id) }],
  ]);
  assert.equal(first[2][0], "write_desktop_log");
  assert.equal(first[2][1].kind, "react-mounted");
  assert.match(first[2][1].message, /^http:\/\/127\.0\.0\.1:\d+\/ .*Chrome/);
  assert.deepEqual(first.slice(3), [["load_desktop_config", {}], ["desktop_log_file", {}]]);
  const saved = calls.filter((c) => c.cmd === "save_desktop_config");
  assert.deepEqual(saved.at(-1).args, {
    cfg: { host: "", port: 22, username: "", password: null, privateKey: null, installRoot: "~/.orvane-dev", remotePort: 8787, localPort: 32777, authUsername: null, authPassword: null },
  });
  // The web login is written once the credential read has settled: an empty password is deleted.
  assert.ok(calls.some((c) => c.cmd === "secret_del" && c.args.key === WEB_PASSWORD_KEY));
  assert.deepEqual(t.pageErrors, []);
  await t.close();
});

test("a stored sign-in is restored right after the credential reads, before the rest of the start-up", async () => {
  const t = await h.openPage({
    storage: stored([sshProfile("p1", "box", { host: "box" })], "p1", { "orvane_dev.sync_account": JSON.stringify({ account: { email: "kim@example.org" } }) }),
    answers: { secret_get: { byArg: "key", values: { sync_refresh_token: "rt" } }, sync_api_request: { defer: true } },
  });
  await t.waitForCall("desktop_log_file");
  const order = (await t.calls()).slice(0, 6).map((c) => (c.cmd === "secret_get" ? `secret_get ${c.args.key}` : c.cmd));
  assert.deepEqual(order, [
    `secret_get ${WEB_PASSWORD_KEY}`,
    `secret_get ${sshKey("p1")}`,
    "secret_get sync_refresh_token",
    "write_desktop_log",
    "load_desktop_config",
    "desktop_log_file",
  ]);
  await t.close();
});

test("older stored state: clear passwords move to the credential store and leave local storage", async () => {
  const t = await h.openPage({
    storage: stored([sshProfile("p1", "box", { host: "box", username: "root", password: "old-ssh-pw" })], "p1", {
      [KEYS.authFallback]: "old-web-pw",
      [KEYS.config]: JSON.stringify(cfg({ host: "box", password: "old-ssh-pw", authPassword: "old-web-pw" })),
    }),
  });
  await t.waitForCall("secret_set", 2);
  await t.page.waitForFunction(() => !Object.values(localStorage).some((v) => v.includes("old-")));
  const sets = (await t.calls("secret_set")).map((c) => c.args);
  assert.deepEqual(
    sets.filter((a) => a.key === WEB_PASSWORD_KEY)[0],
    { key: WEB_PASSWORD_KEY, value: "old-web-pw" },
  );
  assert.deepEqual(sets.filter((a) => a.key === sshKey("p1")), [{ key: sshKey("p1"), value: "old-ssh-pw" }]);
  const storage = await t.storage();
  assert.equal(storage[KEYS.authFallback], undefined);
  assert.ok(hasNoSecret(JSON.stringify(storage), ["old-ssh-pw", "old-web-pw"]));
  for (const c of await t.calls("save_desktop_config")) assert.ok(hasNoSecret(JSON.stringify(c.args), ["old-ssh-pw", "old-web-pw"]));
  await t.close();
});

test("passwords read from the credential store fill the form and the connect, never storage", async () => {
  const t = await h.openPage({
    storage: stored([sshProfile("p1", "box", { host: "box", username: "root" })], "p1", { [KEYS.auth]: '{"username":"admin"}' }),
    answers: {
      secret_get: { byArg: "key", values: { [WEB_PASSWORD_KEY]: "web-pw", [sshKey("p1")]: "ssh-pw" } },
      connect_and_launch: { error: "stop here" },
    },
  });
  await openView(t.page, "SSH");
  await t.page.waitForFunction(() => document.querySelector("#field-password")?.value === "ssh-pw");
  await t.page.getByTestId("ssh-connect").click();
  await t.waitForCall("connect_and_launch");
  const [call] = await t.calls("connect_and_launch");
  assert.deepEqual([call.args.cfg.password, call.args.cfg.authUsername, call.args.cfg.authPassword], ["ssh-pw", "admin", "web-pw"]);
  // Reads never write back the same values.
  assert.deepEqual((await t.calls("secret_set")).map((c) => c.args.key), [WEB_PASSWORD_KEY]);
  assert.ok(hasNoSecret(JSON.stringify(await t.storage()), ["ssh-pw", "web-pw"]));
  await t.close();
});

test("typing passwords: each goes to secret_set, clearing deletes it, storage and config.json never see them", async () => {
  const t = await h.openPage({ storage: stored([sshProfile("p1", "box", { host: "box", username: "root" })], "p1") });
  await openView(t.page, "SSH");
  await t.page.locator("#field-password").fill("typed-ssh-secret");
  await t.page.locator("#field-host").fill("box2");
  await openView(t.page, "设置");
  await t.page.getByRole("button", { name: "Web 登录" }).click();
  await t.page.getByPlaceholder("用于打开 Orvane Web 设置页/接口鉴权").fill("typed-web-secret");
  await t.page.getByPlaceholder("admin").fill("admin");
  await t.page.waitForFunction(
    (k) => window.__calls.some((c) => c.cmd === "secret_set" && c.args.key === k && c.args.value === "typed-web-secret"),
    WEB_PASSWORD_KEY,
  );
  const sets = (await t.calls("secret_set")).map((c) => c.args);
  assert.deepEqual(sets.filter((a) => a.key === sshKey("p1")).at(-1), { key: sshKey("p1"), value: "typed-ssh-secret" });
  const secrets = ["typed-ssh-secret", "typed-web-secret", "typed-"];
  assert.ok(hasNoSecret(JSON.stringify(await t.storage()), secrets));
  const saves = await t.calls("save_desktop_config");
  assert.ok(saves.some((c) => c.args.cfg.host === "box2" && c.args.cfg.authUsername === "admin"));
  for (const c of saves) assert.ok(hasNoSecret(JSON.stringify(c.args), secrets));
  assert.equal(JSON.parse((await t.storage())[KEYS.auth]).username, "admin");

  await t.clearCalls();
  await t.page.getByPlaceholder("用于打开 Orvane Web 设置页/接口鉴权").fill("");
  await t.waitForCall("secret_del");
  assert.deepEqual((await t.calls("secret_del")).map((c) => c.args), [{ key: WEB_PASSWORD_KEY }]);
  await openView(t.page, "SSH");
  await t.clearCalls();
  await t.page.locator("#field-password").fill("");
  await t.waitForCall("secret_del");
  assert.deepEqual((await t.calls("secret_del")).map((c) => c.args), [{ key: sshKey("p1") }]);
  // Renders that change no configuration save nothing.
  await t.clearCalls();
  await t.page.locator("#manual-url").fill("http://127.0.0.1:1/");
  await t.page.locator("#manual-url").fill("http://127.0.0.1:2/");
  assert.deepEqual(await t.calls("save_desktop_config"), []);
  await t.close();
});

test("load_desktop_config replaces a single empty profile, and leaves a configured one alone", async () => {
  const answers = { load_desktop_config: { value: { ...cfg({ host: "from-file", username: "u", authUsername: "fileuser" }), password: null, privateKey: null } } };
  const fresh = await h.openPage({ answers });
  await openView(fresh.page, "SSH");
  await fresh.page.getByRole("heading", { name: "u@from-file" }).waitFor();
  assert.equal(await fresh.page.locator("#manual-url").inputValue(), "http://127.0.0.1:32777/");
  assert.match(await fresh.page.getByRole("button", { name: /Web 登录：/ }).textContent(), /fileuser/);
  await fresh.close();

  const kept = await h.openPage({ answers, storage: stored([sshProfile("p1", "mine", { host: "box" })]) });
  await kept.waitForCall("load_desktop_config");
  await openView(kept.page, "SSH");
  await kept.page.getByRole("heading", { name: "mine" }).waitFor();
  assert.equal(await kept.page.locator("#field-host").inputValue(), "box");
  await kept.close();
});

test("a config.json that replaces the empty profile keeps the web-login password in the credential store", async () => {
  const fromFile = { load_desktop_config: { value: { ...cfg({ host: "from-file", username: "u", authUsername: "fileuser" }), password: null, privateKey: null, authPassword: null } } };
  const cases = [
    { name: "keyring kept, webview storage lost", secret: "kept-pw", storage: {} },
    { name: "the old clear copy moves into the store", secret: null, storage: { [KEYS.authFallback]: "kept-pw" } },
  ];
  for (const c of cases) {
    const t = await h.openPage({ storage: c.storage, answers: { ...fromFile, secret_get: { byArg: "key", values: { [WEB_PASSWORD_KEY]: c.secret } } } });
    await openView(t.page, "SSH");
    await t.page.getByRole("heading", { name: "u@from-file" }).waitFor();
    await t.page.waitForTimeout(150);
    const writes = (await t.calls()).filter((x) => (x.cmd === "secret_set" || x.cmd === "secret_del") && x.args.key === WEB_PASSWORD_KEY);
    assert.ok(!writes.some((x) => x.cmd === "secret_del"), `${c.name}: the password is never deleted`);
    assert.deepEqual(writes.at(-1)?.args, { key: WEB_PASSWORD_KEY, value: "kept-pw" }, c.name);
    assert.match(await t.page.getByRole("button", { name: /Web 登录：/ }).textContent(), /fileuser/);
    await t.close();
  }
});

test("cached connections: a live tunnel is restored with its live address, a dead one disappears silently", async () => {
  const entry = (port) => ({ url: `http://127.0.0.1:${port}/`, embedUrl: `http://127.0.0.1:${port}/?desktop_token=old`, remoteUrl: `http://127.0.0.1:${port}/?desktop_token=old`, localPort: port, remotePort: 8787, installRoot: "/r", log: "x", profileId: "", profileName: "n" });
  const t = await h.openPage({
    storage: stored([sshProfile("live", "live", { host: "a" }), sshProfile("dead", "dead", { host: "b" })], "live", {
      [KEYS.connections]: JSON.stringify({ live: entry(40001), dead: entry(40002) }),
    }),
    answers: { cached_connection_status: { byArg: "localPort", values: { 40001: { localPort: 40001, remotePort: 9999, installRoot: "/live", url: "http://127.0.0.1:40001/", embedUrl: "http://127.0.0.1:40001/?desktop_token=new" } } } },
  });
  await openView(t.page, "会话");
  await t.page.getByTestId("console-lines").getByText("已从桌面缓存恢复连接入口：http://127.0.0.1:40001/").waitFor();
  assert.deepEqual((await t.calls("cached_connection_status")).map((c) => c.args), [{ localPort: 40001 }, { localPort: 40002 }]);
  const connections = JSON.parse((await t.storage())[KEYS.connections]);
  assert.deepEqual(Object.keys(connections), ["live"]);
  assert.equal(connections.live.remoteUrl, "http://127.0.0.1:40001/?desktop_token=new");
  assert.equal(connections.live.remotePort, 9999);
  await selectInSshViewAndCheckNoLog(t);
  await t.close();
});

async function selectInSshViewAndCheckNoLog(t) {
  await openView(t.page, "SSH");
  await t.page.getByTestId("profile-row-dead").locator(".profile-row-main").click();
  await openView(t.page, "会话");
  assert.equal(await t.page.getByTestId("console-lines").textContent(), "暂无输出");
}

test("page errors and unhandled rejections are reported to the desktop log", async () => {
  const t = await h.openPage();
  await t.waitForCall("load_desktop_config");
  await t.page.evaluate(() => {
    setTimeout(() => {
      throw new Error("boom");
    });
    Promise.reject({ code: 7 });
    Promise.reject(new RangeError("far"));
  });
  await t.page.waitForFunction(() => window.__calls.filter((c) => c.cmd === "write_desktop_log").length >= 4);
  const logs = (await t.calls("write_desktop_log")).map((c) => c.args).filter((a) => a.kind !== "react-mounted");
  const error = logs.find((a) => a.kind === "unhandled-error");
  assert.match(error.message, /^Uncaught Error: boom @ .*:\d+:\d+ stack=Error: boom/);
  const rejections = logs.filter((a) => a.kind === "unhandled-rejection").map((a) => a.message);
  assert.ok(rejections.includes('{"code":7}'));
  assert.ok(rejections.some((m) => m.startsWith("RangeError: far\nRangeError: far")));
  await t.close();
});

test("the log file opens as a percent-encoded file URL", async () => {
  const t = await h.openPage({ answers: { desktop_log_file: { value: "/home/a b/#dev/desktop.log" } } });
  await t.waitForCall("desktop_log_file");
  await t.page.getByText("欢迎回来").click({ button: "right" });
  await t.page.getByRole("menuitem", { name: "打开日志文件" }).click();
  await t.waitForCall("open_external_url");
  assert.deepEqual((await t.calls("open_external_url")).map((c) => c.args), [{ url: "file:///home/a%20b/%23dev/desktop.log" }]);
  await t.close();
});
