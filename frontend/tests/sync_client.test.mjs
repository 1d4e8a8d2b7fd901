// The sync API client, the cloud-host rules and the personal-asset sync,
// run in Node against a scripted stand-in of the native commands.
import { afterEach, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { bundleModule } from "./support/bundle_ts.mjs";

const [api, hosts, personal, teams] = await Promise.all(
  ["src/sync/syncApi.ts", "src/sync/cloudHosts.ts", "src/teamSpace/personalSync.ts", "src/teamSpace/teams.ts"].map((m) => bundleModule(m)),
);

// A fake page: local storage in a Map, and invoke answered by `handler`,
// which gets (cmd, args) and returns a value or throws the error text.
let calls;
let store;
let handler;
function installWindow() {
  calls = [];
  store = new Map();
  handler = () => null;
  globalThis.window = {
    localStorage: {
      getItem: (k) => (store.has(k) ? store.get(k) : null),
      setItem: (k, v) => store.set(k, String(v)),
      removeItem: (k) => store.delete(k),
    },
    __ORVANE__: {
      invoke: async (cmd, args) => {
        calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? null)) });
        return handler(cmd, args);
      },
      listen: async () => () => {},
      Channel: class {},
    },
  };
}
const apiCalls = () => calls.filter((c) => c.cmd === "sync_api_request").map((c) => c.args);
const logLines = () => calls.filter((c) => c.cmd === "write_desktop_log").map((c) => `${c.args.kind}: ${c.args.message}`);
const ACCOUNT_KEY = "orvane_dev.sync_account";
const signedIn = (account = { external_sub: "sub-1" }) => store.set(ACCOUNT_KEY, JSON.stringify({ account }));

// Routes sync_api_request by "METHOD path" to {status, body} (or a thrown text).
function routes(table, secrets = {}) {
  return (cmd, args) => {
    if (cmd === "secret_get") return secrets[args.key] ?? null;
    if (cmd === "secret_set") {
      secrets[args.key] = args.value;
      return null;
    }
    if (cmd === "secret_del") {
      delete secrets[args.key];
      return null;
    }
    if (cmd !== "sync_api_request") return null;
    const key = `${args.method} ${args.path}`;
    let answer = table[key];
    if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
    if (typeof answer === "function") answer = answer(args);
    if (answer === undefined) return { status: 404, body: { detail: `no route ${key}` } };
    if (answer.throws) throw answer.throws;
    return answer;
  };
}

beforeEach(installWindow);
afterEach(() => delete globalThis.window);

describe("syncFetch", () => {
  const cases = [
    ["adds the leading slash; 2xx body", "GET", "me", { status: 200, body: { a: 1 } }, { value: { a: 1 } }, "/me"],
    ["2xx with empty body is null", "GET", "/x", { status: 204, body: null }, { value: null }, "/x"],
    ["detail text becomes the message", "POST", "/x", { status: 400, body: { detail: "bad ticket" } }, { message: "bad ticket", status: 400 }, "/x"],
    ["503 without detail", "GET", "/x", { status: 503, body: { raw: "oops" } }, { message: "sync server returned 503", status: 503 }, "/x"],
    ["object detail is not a message", "GET", "/x", { status: 409, body: { detail: { server_rev: 3 } } }, { message: "sync server returned 409", status: 409 }, "/x"],
    ["unreachable", "GET", "/x", { throws: "connection refused" }, { message: "无法连接 sync server: connection refused", status: 0 }, "/x"],
  ];
  for (const [name, method, path, reply, expected, sentPath] of cases) {
    test(name, async () => {
      handler = routes({ [`${method} ${sentPath}`]: reply });
      if ("value" in expected) assert.deepEqual(await api.syncFetch(method, path), expected.value);
      else {
        await assert.rejects(api.syncFetch(method, path), (e) => {
          assert.ok(e instanceof api.SyncAuthError);
          assert.equal(e.message, expected.message);
          assert.equal(e.status, expected.status);
          return true;
        });
      }
      assert.deepEqual(apiCalls()[0], { method, path: sentPath, body: null, accessToken: null, headers: null });
    });
  }

  test("the invite code of a redeem path never reaches the log", async () => {
    handler = routes({ "POST /v1/invites/SECRETCODE/redeem": { status: 500, body: null } });
    await assert.rejects(api.syncFetch("POST", "/v1/invites/SECRETCODE/redeem"));
    assert.ok(logLines().length > 0);
    for (const line of logLines()) assert.ok(!line.includes("SECRETCODE"), line);
    assert.match(logLines()[0], /<redacted>/);
  });

  test("an unreachable redeem path keeps the code out of the error and the log", async () => {
    handler = routes({ "POST /v1/invites/SECRETCODE/redeem": { throws: "request to https://h/api/v1/invites/SECRETCODE/redeem failed" } });
    await assert.rejects(api.syncFetch("POST", "/v1/invites/SECRETCODE/redeem"), (e) => {
      assert.equal(e.message, "无法连接 sync server: request to https://h/api/v1/invites/<redacted>/redeem failed");
      return true;
    });
    for (const line of logLines()) assert.ok(!line.includes("SECRETCODE"), line);
  });
});

describe("authedFetch", () => {
  test("without a sign-in it fails with 401 and sends nothing", async () => {
    await assert.rejects(api.authedFetch("GET", "/ssh_hosts"), { message: "未登录 kestrin 账号", status: 401 });
    assert.equal(apiCalls().length, 0);
  });

  test("renews once on 401 and resends with the new token", async () => {
    signedIn();
    const secrets = { sync_refresh_token: "r1" };
    handler = routes(
      {
        "POST /auth/refresh": [
          { status: 200, body: { access_token: "a1", access_expires_at: "2999-01-01T00:00:00Z" } },
          { status: 200, body: { access_token: "a2", access_expires_at: "2999-01-01T00:00:00Z" } },
        ],
        "GET /data": (args) => (args.accessToken === "a2" ? { status: 200, body: "ok" } : { status: 401, body: { detail: "expired" } }),
      },
      secrets,
    );
    assert.equal(await api.authedFetch("GET", "/data"), "ok");
    assert.deepEqual(apiCalls().map((c) => `${c.method} ${c.path} ${c.accessToken}`), [
      "POST /auth/refresh null",
      "GET /data a1",
      "POST /auth/refresh null",
      "GET /data a2",
    ]);
    assert.deepEqual(apiCalls()[0].body, { refresh_token: "r1" });
    // The refresh token stays where it was; nothing of it in storage or logs.
    assert.equal(secrets.sync_refresh_token, "r1");
    for (const v of store.values()) assert.ok(!v.includes("r1") && !v.includes("a1"));
    for (const line of logLines()) assert.ok(!/"r1"|"a1"|"a2"/.test(line), line);
    api.setAccessToken("", "2000-01-01T00:00:00Z");
  });

  test("a second 401 is passed on; never a third attempt", async () => {
    signedIn();
    handler = routes(
      {
        "POST /auth/refresh": { status: 200, body: { access_token: "a", access_expires_at: "2999-01-01T00:00:00Z" } },
        "GET /data": { status: 401, body: { detail: "nope" } },
      },
      { sync_refresh_token: "r" },
    );
    await assert.rejects(api.authedFetch("GET", "/data"), { message: "nope", status: 401 });
    assert.equal(apiCalls().filter((c) => c.path === "/data").length, 2);
    api.setAccessToken("", "2000-01-01T00:00:00Z");
  });

  test("a refresh rejected with 401 removes the stored sign-in", async () => {
    signedIn();
    const secrets = { sync_refresh_token: "r" };
    handler = routes({ "POST /auth/refresh": { status: 401, body: { detail: "revoked" } } }, secrets);
    assert.equal(await api.refreshAccessIfNeeded(), null);
    assert.equal(store.has(ACCOUNT_KEY), false);
    assert.equal(secrets.sync_refresh_token, undefined);
  });

  test("a refresh that fails otherwise keeps the sign-in", async () => {
    signedIn();
    const secrets = { sync_refresh_token: "r" };
    handler = routes({ "POST /auth/refresh": { throws: "offline" } }, secrets);
    await assert.rejects(api.authedFetch("GET", "/data"), { message: "未登录 kestrin 账号", status: 401 });
    assert.equal(store.has(ACCOUNT_KEY), true);
    assert.equal(secrets.sync_refresh_token, "r");
  });
});

describe("access token expiry", () => {
  const cases = [
    ["future expiry is usable", "2999-01-01T00:00:00Z", "t"],
    ["past expiry is dropped", "2000-01-01T00:00:00Z", null],
    ["an unparsable expiry never counts as expired", "soon", "t"],
  ];
  for (const [name, expiry, expected] of cases) {
    test(name, () => {
      api.setAccessToken("t", expiry);
      assert.equal(api.getAccessToken(), expected);
      api.setAccessToken("", "2000-01-01T00:00:00Z");
      api.getAccessToken();
    });
  }
});

describe("stored sign-in", () => {
  test("the clear fallback copy moves into the credential store", async () => {
    signedIn();
    store.set("orvane_dev.sync_refresh_token_fallback", "old-token");
    const secrets = {};
    handler = routes({}, secrets);
    const loaded = await api.loadAccount();
    assert.deepEqual(loaded, { account: { external_sub: "sub-1" }, refresh_token: "old-token" });
    assert.equal(secrets.sync_refresh_token, "old-token");
    assert.equal(store.has("orvane_dev.sync_refresh_token_fallback"), false);
  });

  const bad = [
    ["missing", undefined],
    ["not JSON", "{"],
    ["no account key", JSON.stringify({ user: {} })],
  ];
  for (const [name, value] of bad) {
    test(`an account value ${name} is no sign-in`, async () => {
      if (value !== undefined) store.set(ACCOUNT_KEY, value);
      handler = routes({}, { sync_refresh_token: "r" });
      assert.equal(await api.loadAccount(), null);
    });
  }

  test("a failing secret store is swallowed and logged by key only", async () => {
    signedIn();
    handler = (cmd) => {
      if (cmd.startsWith("secret_")) throw "keyring locked";
      return null;
    };
    assert.equal(await api.loadAccount(), null);
    await api.persistAccount({ account: { external_sub: "s" }, refresh_token: "very-secret" });
    assert.equal(JSON.parse(store.get(ACCOUNT_KEY)).account.external_sub, "s");
    assert.ok(logLines().some((l) => l.startsWith("auth-secret-set-keychain-fail") && l.includes("sync_refresh_token")));
    for (const line of logLines()) assert.ok(!line.includes("very-secret"));
    for (const v of store.values()) assert.ok(!v.includes("very-secret"));
  });
});

describe("deep links and device label", () => {
  const cases = [
    ["orvane-dev://auth?ticket=abc", { ticket: "abc" }],
    ["orvane-dev://auth?ticket=%20abc%20", { ticket: "abc" }],
    ["orvane-dev://auth?ticket=%20%20", null],
    ["orvane-dev://auth", null],
    ["https://x/?ticket=abc", null],
    ["not a url", null],
    ["", null],
  ];
  for (const [url, expected] of cases) test(`parse ${JSON.stringify(url)}`, () => assert.deepEqual(api.parseDeepLinkUrl(url), expected));

  test("start sends the label form-encoded, 'desktop' when empty", async () => {
    handler = routes({
      "GET /auth/start?device_label=orvane-dev+%C2%B7+Linux": { status: 200, body: { authorize_url: "u1" } },
      "GET /auth/start?device_label=desktop": { status: 200, body: { authorize_url: "u2" } },
    });
    assert.equal((await api.syncAuth.start("orvane-dev · Linux")).authorize_url, "u1");
    assert.equal((await api.syncAuth.start("")).authorize_url, "u2");
  });
});

describe("cloud hosts", () => {
  const profile = (id, config, kind = "ssh") => ({
    id, name: id, kind,
    config: { host: "", port: 22, username: "", password: "", privateKey: "", installRoot: "~/.orvane-dev", remotePort: 8787, localPort: 32777, authUsername: "", authPassword: "", ...config },
  });
  const host = (id, payload, deleted_at = null) => ({ id, rev: 1, deleted_at, payload });

  test("push candidates: case, blanks, default port, deleted hosts and local profiles", () => {
    const profiles = [
      profile("same", { host: " Box.Example ", username: "Root", port: 22 }),
      profile("noport", { host: "p.example", username: "u", port: 0 }),
      profile("deleted", { host: "gone.example", username: "u" }),
      profile("new", { host: "new.example", username: "u", port: 2222 }),
      profile("local", { host: "localhost", username: "local" }, "local"),
      profile("blank", { host: "   " }),
    ];
    const list = [
      host("1", { hostname: "box.example", username: "root" }),
      host("2", { hostname: "p.example", username: "u", port: 22 }),
      host("3", { hostname: "gone.example", username: "u" }, "2026-01-01"),
    ];
    assert.deepEqual(hosts.pushCandidates(profiles, list).map((p) => p.id), ["deleted", "new"]);
  });

  const identity = [
    ["~/.ssh/id_ed25519", "~/.ssh/id_ed25519"],
    ["  ~/.ssh/key  ", "~/.ssh/key"],
    ["/home/u/.ssh/key", undefined],
    ["C:\\Users\\u\\key", undefined],
    ["~/my key", undefined],
    ["~/../key", undefined],
    ["~/.ssh/../../etc", undefined],
    ["", undefined],
  ];
  for (const [path, expected] of identity) test(`identity path ${JSON.stringify(path)}`, () => assert.equal(hosts.identityPathFor(path), expected));

  test("payload keeps auth_type key without a shareable path", () => {
    const p = hosts.payloadForProfile(profile("k", { host: "h", username: "u", port: 22, privateKey: "/abs/key" }));
    assert.deepEqual(p, { display_name: "k", hostname: "h", port: 22, username: "u", auth_type: "key" });
  });

  const cards = [
    ["name and default port", host("abcdefghij", { display_name: "Box", hostname: "h", username: "u", port: 22 }), "Box", "u@h"],
    ["host name as title, other port", host("abcdefghij", { hostname: "h", port: 2200 }), "h", "h:2200"],
    ["no host name", host("abcdefghij", { port: 22 }), "host-abcdefgh", "(rev 1)"],
    ["no payload", host("xy", undefined), "host-xy", "(rev 1)"],
  ];
  for (const [name, h, title, address] of cards) {
    test(`card ${name}`, () => {
      assert.equal(hosts.hostCardTitle(h), title);
      assert.equal(hosts.hostAddress(h), address);
    });
  }

  test("import plans", () => {
    const existing = [profile("e", { host: "h.example", username: "root", port: 22, localPort: 32777 })];
    assert.deepEqual(hosts.planHostImport(host("1", { hostname: "  " }), existing), { kind: "missing-host" });
    assert.deepEqual(hosts.planHostImport(host("1", { display_name: "Dup", hostname: "H.example ", username: "ROOT" }), existing), {
      kind: "exists",
      status: "Dup 已存在于本机 profile，跳过",
    });
    const add = hosts.planHostImport(host("1", { hostname: " n.example ", port: -1, identity_file_path: " ~/.ssh/k " }), existing);
    assert.equal(add.kind, "add");
    assert.equal(add.name, "n.example");
    assert.equal(add.status, "已导入 n.example 到本机连接列表");
    assert.equal(add.config.host, "n.example");
    assert.equal(add.config.port, 22);
    assert.equal(add.config.privateKey, "~/.ssh/k");
    assert.equal(add.config.localPort, 32778);
    assert.equal(hosts.planHostImport(host("1", { hostname: "n", username: "u" }), existing).name, "u@n");
  });
});

describe("personal assets", () => {
  const CURSOR = "orvane-dev-team-space.cursor";
  const REVS = "orvane-dev-team-space.rev-table";
  // Tokens from these refreshes expire at once: the bundle of the personal
  // sync keeps its own token slot, which these tests cannot empty.
  const EXPIRED = "2000-01-01T00:00:00Z";
  const b64 = (text) => Buffer.from(text, "utf8").toString("base64");
  let local;
  // Local team space in memory, answering the native commands.
  function teamSpace(table, extra = {}) {
    local = { skills: new Map(extra.skills ?? []), tools: new Map(extra.tools ?? []), deleted: [] };
    const sync = routes(table, { sync_refresh_token: "r" });
    return (cmd, args) => {
      switch (cmd) {
        case "team_space_get_local_skill":
          if (!local.skills.has(args.id)) throw "not found";
          return { id: args.id, body: local.skills.get(args.id), mtime: 5, size: 1 };
        case "team_space_get_local_tool":
          if (!local.tools.has(args.id)) throw "not found";
          return { id: args.id, manifest: local.tools.get(args.id), mtime: 6, size: 1 };
        case "team_space_put_local_skill":
          if (args.args.expected_mtime === 0 && local.skills.has(args.args.id)) throw "已存在";
          local.skills.set(args.args.id, args.args.body);
          return null;
        case "team_space_put_local_tool":
          if (args.args.expected_mtime === 0 && local.tools.has(args.args.id)) throw "已存在";
          local.tools.set(args.args.id, args.args.manifest);
          return null;
        case "team_space_delete_local": {
          const map = args.kind === "skill" ? local.skills : local.tools;
          if (!map.has(args.id)) throw "not found";
          map.delete(args.id);
          local.deleted.push(`${args.kind}/${args.id}`);
          return "trash-1";
        }
        default:
          return sync(cmd, args);
      }
    };
  }
  beforeEach(() => {
    signedIn();
    api.setAccessToken("", "2000-01-01T00:00:00Z");
  });

  test("pull applies, overwrites, deletes, skips bad items and moves the cursor", async () => {
    store.set(REVS, JSON.stringify({ "tool/gone": 4, "skill/missing": 2 }));
    handler = teamSpace(
      {
        "POST /auth/refresh": { status: 200, body: { access_token: "a", access_expires_at: EXPIRED } },
        "GET /v1/personal-assets?since=0": {
          status: 200,
          body: {
            items: [
              { kind: "skill", item_id: "new one", rev: 3 },
              { kind: "skill", item_id: "old", rev: 9 },
              { kind: "tool", item_id: "gone", rev: 5, deleted_at: "2026-01-01" },
              { kind: "skill", item_id: "missing", rev: 6, deleted_at: "2026-01-01" },
              { kind: "tool", item_id: "broken", rev: 7 },
            ],
            next_cursor: 8,
          },
        },
        "GET /v1/personal-assets/skill/new%20one": { status: 200, body: { kind: "skill", item_id: "new one", content_b64: b64("# 新"), rev: 3 } },
        "GET /v1/personal-assets/skill/old": { status: 200, body: { kind: "skill", item_id: "old", content_b64: b64("remote body"), rev: 9 } },
        "GET /v1/personal-assets/tool/broken": { status: 200, body: { kind: "tool", item_id: "broken", content_b64: b64("{not json"), rev: 7 } },
      },
      { skills: [["old", "local body"]], tools: [["gone", { a: 1 }]] },
    );
    const warn = console.warn;
    const warnings = [];
    console.warn = (...a) => warnings.push(a.join(" "));
    try {
      assert.deepEqual(await personal.pullPersonalAssets(), { kind: "ok", applied: 2, deletedLocally: 1 });
    } finally {
      console.warn = warn;
    }
    assert.equal(local.skills.get("new one"), "# 新");
    assert.equal(local.skills.get("old"), "remote body");
    assert.deepEqual(local.deleted, ["tool/gone"]);
    assert.equal(store.get(CURSOR), "9");
    assert.deepEqual(JSON.parse(store.get(REVS)), { "skill/new one": 3, "skill/old": 9 });
    assert.ok(warnings.some((w) => w.startsWith("[teamSpace] failed to apply remote item tool broken")));
  });

  const cursorCases = [
    ["missing cursor asks since 0", undefined, "0"],
    ["negative cursor asks since 0", "-4", "0"],
    ["garbage cursor asks since 0", "abc", "0"],
    ["stored cursor is used", "12", "12"],
  ];
  for (const [name, stored, since] of cursorCases) {
    test(name, async () => {
      if (stored !== undefined) store.set(CURSOR, stored);
      handler = teamSpace({
        "POST /auth/refresh": { status: 200, body: { access_token: "a", access_expires_at: EXPIRED } },
        [`GET /v1/personal-assets?since=${since}`]: { status: 200, body: { items: [], next_cursor: null } },
      });
      assert.deepEqual(await personal.pullPersonalAssets(), { kind: "ok", applied: 0, deletedLocally: 0 });
      assert.equal(store.get(CURSOR), since);
    });
  }

  test("pull signed out gives no-auth and stores nothing", async () => {
    store.delete(ACCOUNT_KEY);
    handler = teamSpace({});
    assert.deepEqual(await personal.pullPersonalAssets(), { kind: "no-auth" });
    assert.equal(store.has(CURSOR), false);
  });

  test("push: first without rev, then with the returned rev; tool manifest from store", async () => {
    const puts = [];
    handler = teamSpace(
      {
        "POST /auth/refresh": { status: 200, body: { access_token: "a", access_expires_at: EXPIRED } },
        "PUT /v1/personal-assets/skill/s1": (args) => (puts.push(args.body), { status: 200, body: { rev: 11 } }),
        "PUT /v1/personal-assets/tool/t1": (args) => (puts.push(args.body), { status: 200, body: { rev: 12 } }),
      },
      { skills: [["s1", "héllo"]], tools: [["t1", { name: "t", dangerous: true }]] },
    );
    assert.deepEqual(await personal.pushPersonalAsset("skill", "s1"), { kind: "ok", rev: 11 });
    assert.deepEqual(await personal.pushPersonalAsset("skill", "s1"), { kind: "ok", rev: 11 });
    assert.deepEqual(await personal.pushPersonalAsset("tool", "t1"), { kind: "ok", rev: 12 });
    assert.deepEqual(puts[0], { content_b64: b64("héllo"), manifest_json: {} });
    assert.deepEqual(puts[1], { content_b64: b64("héllo"), manifest_json: {}, rev: 11 });
    assert.deepEqual(puts[2], { content_b64: b64(JSON.stringify({ name: "t", dangerous: true }, null, 2)), manifest_json: { name: "t", dangerous: true } });
    assert.equal(store.get(CURSOR), "12");
  });

  test("push outcomes: conflict with and without detail, no-auth, error", async () => {
    const conflict = { server_rev: 7, server_sha256: "ab", server_updated_at: "t", server_deleted_at: null };
    const replies = [
      [{ status: 409, body: { detail: conflict } }, { kind: "conflict", server: conflict }],
      [{ status: 409, body: { detail: "conflict" } }, { kind: "conflict", server: { detail: "冲突", server_rev: 0, server_sha256: "", server_updated_at: "", server_deleted_at: null } }],
      [{ status: 500, body: { detail: "boom" } }, { kind: "error", message: "boom" }],
    ];
    for (const [reply, expected] of replies) {
      handler = teamSpace(
        {
          "POST /auth/refresh": { status: 200, body: { access_token: "a", access_expires_at: EXPIRED } },
          "PUT /v1/personal-assets/skill/s": reply,
        },
        { skills: [["s", "b"]] },
      );
      assert.deepEqual(await personal.pushPersonalAsset("skill", "s"), expected);
    }
    store.delete(ACCOUNT_KEY);
    api.setAccessToken("", "2000-01-01T00:00:00Z");
    assert.deepEqual(await personal.pushPersonalAsset("skill", "s"), { kind: "no-auth" });
  });

  test("delete push: nothing known sends nothing; known rev goes in If-Match; 409 without detail is an error", async () => {
    handler = teamSpace({});
    assert.deepEqual(await personal.pushPersonalDelete("skill", "never"), { kind: "ok", rev: 0 });
    assert.equal(apiCalls().length, 0);
    store.set(REVS, JSON.stringify({ "skill/s": 4, "skill/c": 2 }));
    handler = teamSpace({
      "POST /auth/refresh": { status: 200, body: { access_token: "a", access_expires_at: EXPIRED } },
      "DELETE /v1/personal-assets/skill/s": { status: 200, body: null },
      "DELETE /v1/personal-assets/skill/c": { status: 409, body: { detail: "x" } },
    });
    assert.deepEqual(await personal.pushPersonalDelete("skill", "s"), { kind: "ok", rev: 5 });
    assert.deepEqual(apiCalls().find((c) => c.method === "DELETE").headers, { "If-Match": "4" });
    assert.deepEqual(await personal.pushPersonalDelete("skill", "c"), { kind: "error", message: "x" });
    assert.deepEqual(JSON.parse(store.get(REVS)), { "skill/c": 2 });
  });

  test("force push sends the server's revision", async () => {
    let sent;
    handler = teamSpace(
      {
        "POST /auth/refresh": { status: 200, body: { access_token: "a", access_expires_at: EXPIRED } },
        "PUT /v1/personal-assets/skill/s": (args) => ((sent = args.body), { status: 200, body: { rev: 21 } }),
      },
      { skills: [["s", "b"]] },
    );
    assert.deepEqual(await personal.forcePushPersonalAsset("skill", "s", 20), { kind: "ok", rev: 21 });
    assert.equal(sent.rev, 20);
  });
});

describe("teams", () => {
  const now = Date.parse("2026-06-01T00:00:00Z");
  const statusCases = [
    ["revoked and expired", { revoked_at: "x", expires_at: "2026-01-01T00:00:00Z", used_count: 0, max_uses: 1 }, "已撤销"],
    ["expired with uses left", { revoked_at: null, expires_at: "2026-01-01T00:00:00Z", used_count: 0, max_uses: 2 }, "已过期"],
    ["used up", { revoked_at: null, expires_at: "2027-01-01T00:00:00Z", used_count: 2, max_uses: 2 }, "已用尽"],
    ["valid", { revoked_at: "", expires_at: "2027-01-01T00:00:00Z", used_count: 1, max_uses: 2 }, "有效"],
  ];
  for (const [name, invite, expected] of statusCases) test(`invite ${name}`, () => assert.equal(teams.inviteStatus(invite, now), expected));

  test("installed keys tell versions apart", () => {
    const keys = teams.installedKeys([{ team_id: 1, kind: "skill", item_id: "a", version: "1.0", path: "/p" }]);
    assert.ok(keys.has(teams.installedKey("skill", "a", "1.0")));
    assert.ok(!keys.has(teams.installedKey("skill", "a", "1.1")));
  });

  const refreshOk = { status: 200, body: { access_token: "a", access_expires_at: "2000-01-01T00:00:00Z" } };
  const downloads = [
    ["200 with hash", { status: 200, body_b64: "QUJD", headers: { "x-orvane-content-sha256": "abc" } }, { value: { bundle_b64: "QUJD", sha256: "abc" } }],
    ["200 without hash", { status: 200, body_b64: "QUJD", headers: {} }, { error: "sync_server 没返回 X-Orvane-Content-SHA256" }],
    ["200 with empty hash", { status: 200, body_b64: "QUJD", headers: { "x-orvane-content-sha256": "" } }, { error: "sync_server 没返回 X-Orvane-Content-SHA256" }],
    ["not 200", { status: 404, body_b64: "", headers: {} }, { error: "下载失败 (status 404)" }],
  ];
  for (const [name, reply, expected] of downloads) {
    test(`download ${name}`, async () => {
      signedIn();
      const sync = routes({ "POST /auth/refresh": refreshOk }, { sync_refresh_token: "r" });
      handler = (cmd, args) => (cmd === "sync_api_download" ? reply : sync(cmd, args));
      const run = teams.downloadCatalogBundle(7, "my item", "1.0/x");
      if (expected.value) assert.deepEqual(await run, expected.value);
      else await assert.rejects(run, { message: expected.error });
      assert.deepEqual(calls.find((c) => c.cmd === "sync_api_download").args, { method: "GET", path: "/v1/teams/7/catalog/my%20item/v1.0%2Fx", accessToken: "a" });
    });
  }

  test("download signed out asks nothing", async () => {
    await assert.rejects(teams.downloadCatalogBundle(7, "a", "1"), { message: "未登录团队账户" });
    assert.equal(calls.filter((c) => c.cmd === "sync_api_download").length, 0);
  });

  test("a failing download installs nothing", async () => {
    signedIn();
    const sync = routes({ "POST /auth/refresh": refreshOk }, { sync_refresh_token: "r" });
    handler = (cmd, args) => (cmd === "sync_api_download" ? { status: 200, body_b64: "QQ==", headers: {} } : sync(cmd, args));
    await assert.rejects(teams.installCatalogVersion(7, { catalog_id: 1, kind: "skill", item_id: "a", version: "1", display_name: "A" }));
    assert.equal(calls.filter((c) => c.cmd === "team_space_install_team_bundle").length, 0);
    handler = (cmd, args) => (cmd === "sync_api_download" ? { status: 200, body_b64: "QQ==", headers: { "x-orvane-content-sha256": "ff" } } : sync(cmd, args));
    await teams.installCatalogVersion(7, { catalog_id: 1, kind: "skill", item_id: "a", version: "1", display_name: "A" });
    assert.deepEqual(calls.find((c) => c.cmd === "team_space_install_team_bundle").args, {
      args: { team_id: 7, kind: "skill", item_id: "a", version: "1", bundle_b64: "QQ==", expected_sha256: "ff" },
    });
  });
});
