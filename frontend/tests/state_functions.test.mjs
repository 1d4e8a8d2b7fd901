// The shell's pure functions as tables of cases: configuration records,
// ports, host keys, labels, file URLs, the ssh-config import plan, the log
// bound, menu placement and the stored-state loaders with their migrations.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { bundleModule } from "./support/bundle_ts.mjs";

// Loaded before any suite body runs: the tables below use the modules.
const [config, labels, importHosts, workbench, contextMenu, profileLog, storage] = await Promise.all(
  ["config", "labels", "importHosts", "workbench", "contextMenu", "profileLog", "storage"].map((m) => bundleModule(`src/state/${m}.ts`)),
);

const profile = (id, cfg, extra = {}) => ({ id, name: extra.name ?? id, kind: extra.kind ?? "ssh", config: { ...config.defaultConfig, ...cfg } });

describe("normalizeConfig", () => {
  const cases = [
    ["nothing gives the defaults", undefined, {}],
    ["numeric text is a number", { port: "2222" }, { port: 2222 }],
    ["0, empty text and letters give the default port", { port: 0, remotePort: "", localPort: "abc" }, {}],
    ["null fields give the defaults", { host: null, password: null, port: null }, {}],
    ["empty strings give the defaults", { installRoot: "", host: "" }, {}],
    ["non-string text fields give the defaults", { host: 42, username: ["x"] }, {}],
    ["kept values", { host: "h", username: "u", password: "p", privateKey: "~/.ssh/k", installRoot: "/srv", remotePort: 9000, localPort: 40000, authUsername: "a", authPassword: "b" },
      { host: "h", username: "u", password: "p", privateKey: "~/.ssh/k", installRoot: "/srv", remotePort: 9000, localPort: 40000, authUsername: "a", authPassword: "b" }],
    ["unknown keys are dropped", { host: "h", extra: 1 }, { host: "h" }],
  ];
  for (const [name, input, expected] of cases) {
    test(name, () => assert.deepEqual(config.normalizeConfig(input), { ...config.defaultConfig, ...expected }));
  }
  test("the defaults themselves", () =>
    assert.deepEqual(config.defaultConfig, {
      host: "", port: 22, username: "", password: "", privateKey: "", installRoot: "~/.orvane-dev",
      remotePort: 8787, localPort: 32777, authUsername: "", authPassword: "",
    }));
});

describe("command forms", () => {
  test("toCommandConfig puts defaults for cleared ports and null for empty optionals", () => {
    const cfg = config.toCommandConfig({ ...config.defaultConfig, host: "h", port: 0, remotePort: NaN, localPort: 0 });
    assert.deepEqual(cfg, {
      host: "h", port: 22, username: "", password: null, privateKey: null, installRoot: "~/.orvane-dev",
      remotePort: 8787, localPort: 32777, authUsername: null, authPassword: null,
    });
    assert.deepEqual(Object.keys(cfg), ["host", "port", "username", "password", "privateKey", "installRoot", "remotePort", "localPort", "authUsername", "authPassword"]);
  });
  test("toLocalConfig", () => {
    assert.deepEqual(config.toLocalConfig({ ...config.defaultConfig, installRoot: "", localPort: 0 }), {
      installRoot: "~/.orvane-dev", localPort: 8787, authUsername: null, authPassword: null,
    });
  });
  test("withGlobalAuth replaces the profile's own web login", () => {
    const c = config.withGlobalAuth({ ...config.defaultConfig, authUsername: "own", authPassword: "ownpw" }, { username: "g", password: "" });
    assert.equal(c.authUsername, "g");
    assert.equal(c.authPassword, "");
  });
  test("profilesForCommand uses the override for its profile and the web login for all", () => {
    const list = [profile("a", { host: "a" }), profile("b", { host: "b" }, { kind: "local" })];
    const out = config.profilesForCommand(list, { username: "w", password: "pw" }, { id: "b", config: { ...config.defaultConfig, host: "new" } });
    assert.deepEqual(out.map((p) => [p.name, p.kind, p.config.host, p.config.authUsername, p.config.authPassword]), [
      ["a", "ssh", "a", "w", "pw"],
      ["b", "local", "new", "w", "pw"],
    ]);
  });
  const names = [
    [{ username: "root", host: "h" }, "root@h"],
    [{ username: "", host: "h" }, "h"],
    [{ username: "root", host: "" }, "默认连接"],
  ];
  for (const [cfg, expected] of names) test(`profileDisplayName ${JSON.stringify(cfg)}`, () => assert.equal(config.profileDisplayName(cfg), expected));
});

describe("nextFreeLocalPort", () => {
  const cases = [
    ["empty list starts at 32777 + offset", [], 0, 32777],
    ["ports 8787 and 32777, offset 2", [8787, 32777], 2, 32779],
    ["skips used ports upwards", [32777, 32778, 32779], 1, 32780],
    ["a cleared port counts as 32777", [0], 0, 32778],
    ["a non-number counts as 32777", ["x", 32778], 0, 32779],
  ];
  for (const [name, ports, offset, expected] of cases) {
    test(name, () => assert.equal(config.nextFreeLocalPort(ports.map((p, i) => profile(`p${i}`, { localPort: p })), offset), expected));
  }
});

describe("hostMatchKey", () => {
  const cases = [
    [{ host: " Box.Example ", username: " Root ", port: 22 }, "box.example\nroot\n22"],
    [{ host: "h", username: "u", port: 0 }, "h\nu\n22"],
    [{ host: "h", username: "u", port: "2222" }, "h\nu\n2222"],
    [{ host: "h", username: "u", port: NaN }, "h\nu\n22"],
  ];
  for (const [cfg, expected] of cases) test(JSON.stringify(cfg), () => assert.equal(config.hostMatchKey(cfg), expected));
});

describe("canConnect", () => {
  const cases = [
    ["ssh complete", "ssh", { host: "h", username: "u" }, true],
    ["ssh blank user", "ssh", { host: "h", username: "  " }, false],
    ["ssh blank install root", "ssh", { host: "h", username: "u", installRoot: " " }, false],
    ["local with port", "local", { host: "" }, true],
    ["local cleared port", "local", { localPort: 0 }, false],
    ["local blank install root", "local", { installRoot: "" }, false],
  ];
  for (const [name, kind, cfg, expected] of cases) {
    test(name, () => assert.equal(config.canConnectWith(kind, { ...config.defaultConfig, ...cfg }), expected));
  }
});

describe("labels", () => {
  const cases = [
    ["1702312345678-a3f9", "remote-1702312345678-a3f9", "ssh-1702312345678-a3f9"],
    ["a b.c", "remote-a-b-c", "ssh-a-b-c"],
    ["1702312345678-0.5", "remote-1702312345678-0-5", "ssh-1702312345678-0-5"],
    ["x/../y:é", "remote-x----y--", "ssh-x----y--"],
    ["manual", "remote-manual", "ssh-manual"],
  ];
  for (const [id, win, term] of cases) {
    test(JSON.stringify(id), () => {
      assert.equal(labels.remoteWindowLabel(id), win);
      assert.equal(labels.terminalIdFor(id), term);
    });
  }
  test("new profile ids pass through unchanged", () => {
    const id = config.newProfileId();
    assert.match(id, /^\d+-[0-9a-f]+$/);
    assert.equal(labels.remoteWindowLabel(id), `remote-${id}`);
  });
});

describe("fileUrl percent-encodes the path", () => {
  const cases = [
    ["/home/u/.local/share/com.kelvasori.orvanedev/desktop.log", "file:///home/u/.local/share/com.kelvasori.orvanedev/desktop.log"],
    ["/home/a b/#1/?x/100%/desktop.log", "file:///home/a%20b/%231/%3Fx/100%25/desktop.log"],
    ["/home/用户/desktop.log", "file:///home/%E7%94%A8%E6%88%B7/desktop.log"],
    ["C:\\Users\\a b\\AppData\\desktop.log", "file:///C:/Users/a%20b/AppData/desktop.log"],
  ];
  for (const [path, expected] of cases) {
    test(path, () => {
      const url = labels.fileUrl(path);
      assert.equal(url, expected);
      // It reads back as the same path.
      if (path.startsWith("/")) assert.equal(decodeURIComponent(new URL(url).pathname), path);
    });
  }
});

describe("appendLogLine keeps at most 121 lines", () => {
  test("the 122nd line drops the oldest", () => {
    let lines = [];
    for (let i = 1; i <= 122; i++) lines = profileLog.appendLogLine(lines, `l${i}`);
    assert.equal(lines.length, 121);
    assert.equal(lines[0], "l2");
    assert.equal(lines[120], "l122");
  });
});

describe("menuPosition", () => {
  const cases = [
    ["inside", { x: 10, y: 20 }, true, 4, { x: 10, y: 20 }],
    ["bottom right corner, title and 4 items", { x: 1280, y: 860 }, true, 4, { x: 1280 - 228, y: 860 - 168 }],
    ["no title", { x: 1280, y: 860 }, false, 2, { x: 1052, y: 860 - 70 - 8 }],
  ];
  for (const [name, pointer, title, n, expected] of cases) {
    test(name, () => assert.deepEqual(contextMenu.menuPosition(pointer, { width: 1280, height: 860 }, title, n), expected));
  }
});

describe("workbench texts", () => {
  const starts = [
    [true, true, true, "开始强制重新部署本机 Orvane Dev..."],
    [true, true, false, "开始连接并强制重新部署远端 Orvane Dev..."],
    [false, true, false, "开始升级远端 Orvane Dev..."],
    [false, false, true, "开始启动本机 Orvane Dev..."],
    [false, false, false, "开始连接到远端（使用现有服务）..."],
  ];
  for (const [force, upgrade, local, line] of starts) {
    test(line, () => assert.equal(workbench.connectStartLine(force, upgrade, local), line));
  }
  test("status steps follow the latest line only while the active profile connects", () => {
    const cfg = { ...config.defaultConfig, host: "h", username: "" };
    const active = (line, busy = true) => workbench.statusItems(false, cfg, null, busy, line).map((s) => s.active);
    assert.deepEqual(active("开始连接到远端（使用现有服务）..."), [false, true, false]);
    assert.deepEqual(active("连接 SSH..."), [true, false, false]);
    assert.deepEqual(active("检查远端安装包"), [false, true, false]);
    // Plain substring tests, each step on its own.
    assert.deepEqual(active("已连接 SSH，上传"), [true, true, true]);
    assert.deepEqual(active("连接 SSH...", false), [false, false, false]);
    assert.equal(workbench.statusItems(false, cfg, null, false, "")[0].detail, "用户@h:22");
  });
  const addresses = [
    [{ kind: "local", cfg: { localPort: 0 } }, "http://127.0.0.1:8787/"],
    [{ kind: "ssh", cfg: { username: "root", host: "h", port: 0 } }, "root@h:22"],
    [{ kind: "ssh", cfg: { username: "", host: "h", port: 2222 } }, "user@h:2222"],
    [{ kind: "ssh", cfg: { host: "" } }, ""],
  ];
  for (const [{ kind, cfg }, expected] of addresses) {
    test(`profileAddress ${expected || "(empty)"}`, () => assert.equal(workbench.profileAddress(profile("p", cfg, { kind })), expected));
  }
  test("failureSnippet keeps 160 characters and names error types", () => {
    assert.equal(workbench.failureSnippet("x".repeat(200)).length, 160);
    assert.equal(workbench.failureSnippet(new TypeError("bad")), "TypeError: bad");
  });
});

describe("ssh-config import plan", () => {
  const host = (alias, hostName, user = null, port = null, identityFile = null) => ({ alias, hostName, user, port, identityFile });
  const base = () => [profile("a", { host: "other1", localPort: 32777 }, { name: "one" }), profile("b", { host: "other2", localPort: 32778 }, { name: "two" })];
  const form = { ...config.defaultConfig, authUsername: "w" };

  test("adds new hosts with free local ports in order", () => {
    const plan = importHosts.planImport([host("web", "h1", "deploy"), host("db", "h2", "deploy", 2222, "~/.ssh/db")], base(), form);
    assert.deepEqual(
      plan.added.map((p) => [p.name, p.kind, p.config.host, p.config.port, p.config.username, p.config.privateKey, p.config.localPort, p.config.authUsername]),
      [
        ["web", "ssh", "h1", 22, "deploy", "", 32779, "w"],
        ["db", "ssh", "h2", 2222, "deploy", "~/.ssh/db", 32780, "w"],
      ],
    );
    assert.equal(plan.profiles.length, 4);
    assert.equal(importHosts.importStatusText(plan), "已新增 2 个，发现 0 个可更新，跳过 0 个");
  });

  test("a host without HostName uses its alias as host", () => {
    const plan = importHosts.planImport([host("alias-only", "")], [], form);
    assert.equal(plan.added[0].config.host, "alias-only");
  });

  test("a matching host with another key is an update of the key only", () => {
    const list = [profile("a", { host: "Box", username: "Root", port: 22, privateKey: "~/.ssh/old" }, { name: "mine" })];
    const plan = importHosts.planImport([host("box-alias", "box", "root", 22, "~/.ssh/new")], list, form);
    assert.equal(plan.added.length, 0);
    assert.deepEqual(plan.updates.map((u) => [u.profileId, u.name, u.diffs]), [
      ["a", "mine", [
        { field: "主机", before: "Box", after: "box" },
        { field: "用户", before: "Root", after: "root" },
        { field: "私钥", before: "~/.ssh/old", after: "~/.ssh/new" },
      ]],
    ]);
  });

  test("a host without identity file never clears a key; no difference is a skip", () => {
    const list = [profile("a", { host: "box", username: "root", privateKey: "~/.ssh/k" })];
    const plan = importHosts.planImport([host("x", "box", "root")], list, form);
    assert.deepEqual([plan.added.length, plan.updates.length, plan.skipped], [0, 0, 1]);
    assert.equal(importHosts.importStatusText(plan), "没有新增连接，跳过 1 个");
  });

  test("an alias equal to a profile name (case and blanks aside) updates that profile's host", () => {
    const list = [profile("a", { host: "old.host", username: "u" }, { name: "  Web " })];
    const plan = importHosts.planImport([host("web", "new.host", "u")], list, form);
    assert.deepEqual(plan.updates[0].diffs, [{ field: "主机", before: "old.host", after: "new.host" }]);
  });

  test("a host matching the local-service profile is skipped", () => {
    const list = [profile("l", { host: "localhost", username: "local", port: 22 }, { kind: "local", name: "本机服务" })];
    const plan = importHosts.planImport([host("lh", "localhost", "local", 22, "~/.ssh/k")], list, form);
    assert.deepEqual([plan.added.length, plan.updates.length, plan.skipped], [0, 0, 1]);
  });

  test("duplicates within one import: first added, second is an update only with another key", () => {
    const same = importHosts.planImport([host("a1", "h", "u"), host("a2", "h", "u")], [], form);
    assert.deepEqual([same.added.length, same.updates.length, same.skipped], [1, 0, 1]);
    const keyed = importHosts.planImport([host("a1", "h", "u"), host("a2", "h", "u", null, "~/.ssh/k2")], [], form);
    assert.deepEqual([keyed.added.length, keyed.updates.length], [1, 1]);
    assert.equal(keyed.updates[0].profileId, keyed.added[0].id);
  });

  test("two hosts offering updates of one profile: one update, the later host's, the other skipped", () => {
    const list = [profile("a", { host: "box", username: "root", privateKey: "~/.ssh/old" })];
    const plan = importHosts.planImport([host("x", "box", "root", 22, "~/.ssh/k1"), host("y", "box", "root", 22, "~/.ssh/k2")], list, form);
    assert.deepEqual(plan.updates.map((u) => [u.profileId, u.nextConfig.privateKey]), [["a", "~/.ssh/k2"]]);
    assert.equal(importHosts.importStatusText(plan), "已新增 0 个，发现 1 个可更新，跳过 1 个");
  });

  test("a matched host still uses up its position for the ports of later ones", () => {
    const list = [profile("a", { host: "h0", username: "u", localPort: 32777 })];
    const plan = importHosts.planImport([host("x", "h0", "u"), host("y", "h9", "u")], list, form);
    // Offset 1 + position 1 = 32779.
    assert.equal(plan.added[0].config.localPort, 32779);
  });

  test("applyUpdates leaves profiles deleted or added meanwhile alone", () => {
    const list = [profile("a", { host: "h" }), profile("c", { host: "c" })];
    const next = importHosts.applyUpdates(list, [
      { profileId: "a", name: "a", nextConfig: { ...config.defaultConfig, host: "H" }, diffs: [] },
      { profileId: "gone", name: "g", nextConfig: config.defaultConfig, diffs: [] },
    ]);
    assert.deepEqual(next.map((p) => [p.id, p.config.host]), [["a", "H"], ["c", "c"]]);
  });
});

// A stand-in for the page's local storage.
function withStorage(entries, fn) {
  const map = new Map(Object.entries(entries));
  globalThis.window = {
    localStorage: {
      getItem: (k) => (map.has(k) ? map.get(k) : null),
      setItem: (k, v) => map.set(k, String(v)),
      removeItem: (k) => map.delete(k),
    },
  };
  try {
    return fn(map);
  } finally {
    delete globalThis.window;
  }
}

describe("stored state", () => {
  const K = () => storage.STORAGE_KEYS;
  test("first start: one default profile from the defaults", () =>
    withStorage({}, () => {
      const [p] = storage.loadProfiles();
      assert.deepEqual([p.name, p.kind, p.config], ["默认连接", "ssh", config.defaultConfig]);
    }));

  const listCases = [
    ["an empty list behaves as none", "[]", (ps) => assert.equal(ps[0].name, "默认连接")],
    ["text that is not JSON behaves as none", "{nope", (ps) => assert.equal(ps.length, 1)],
    ["a missing id gets time-dash-fraction, a missing name 未命名连接, kind remote becomes ssh", JSON.stringify([{ kind: "remote", config: { host: "h" } }]), (ps) => {
      assert.match(ps[0].id, /^\d+-0\.\d+/);
      assert.deepEqual([ps[0].name, ps[0].kind, ps[0].config.host], ["未命名连接", "ssh", "h"]);
    }],
    ["numeric ids become text, local stays local", JSON.stringify([{ id: 7, name: "x", kind: "local", config: {} }]), (ps) => assert.deepEqual([ps[0].id, ps[0].kind], ["7", "local"])],
  ];
  for (const [name, stored, check] of listCases) {
    test(name, () => withStorage({ [K().profiles]: stored }, () => check(storage.loadProfiles())));
  }

  test("stored profiles take the saved configuration's web login user where they hold none", () =>
    withStorage(
      {
        [K().config]: JSON.stringify({ host: "s", authUsername: "saved" }),
        [K().profiles]: JSON.stringify([{ id: "1", name: "a", config: { host: "a" } }, { id: "2", name: "b", config: { host: "b", authUsername: "own" } }]),
      },
      () => assert.deepEqual(storage.loadProfiles().map((p) => p.config.authUsername), ["saved", "own"]),
    ));

  test("a stored active id that matches nothing selects the first profile", () =>
    withStorage({ [K().activeProfile]: "nope" }, () => {
      const list = [profile("x", {}), profile("y", {})];
      assert.equal(storage.loadActiveProfileId(list), "x");
    }));

  test("cached connections: only complete entries are kept, with defaults filled in", () =>
    withStorage(
      {
        [K().connections]: JSON.stringify({
          good: { url: "http://127.0.0.1:1/", remoteUrl: "http://127.0.0.1:1/?desktop_token=t", localPort: "1", remotePort: 0 },
          nourl: { remoteUrl: "x", localPort: 1 },
          noport: { url: "u", remoteUrl: "r", localPort: "abc" },
          notobject: 5,
        }),
      },
      () => {
        const c = storage.loadConnections();
        assert.deepEqual(Object.keys(c), ["good"]);
        assert.deepEqual(c.good, {
          url: "http://127.0.0.1:1/", embedUrl: "http://127.0.0.1:1/?desktop_token=t", localPort: 1, remotePort: 1, installRoot: "",
          log: "从桌面缓存恢复连接入口", profileId: "good", profileName: "缓存连接", remoteUrl: "http://127.0.0.1:1/?desktop_token=t",
        });
      },
    ));

  const authCases = [
    ["absent key", {}, undefined],
    ["stored user", { "orvane-dev-desktop-global-orvane-auth": '{"username":"w"}' }, "w"],
    ["not JSON", { "orvane-dev-desktop-global-orvane-auth": "{" }, ""],
  ];
  for (const [name, entries, expected] of authCases) {
    test(`web login user: ${name}`, () => withStorage(entries, () => assert.equal(storage.loadGlobalAuthUsername(), expected)));
  }

  const pushCases = [[undefined, true], ["1", true], ["0", false], ["yes", false]];
  for (const [value, expected] of pushCases) {
    test(`push on connect ${value}`, () =>
      withStorage(value === undefined ? {} : { [K().pushOnConnect]: value }, () => assert.equal(storage.getPushOnConnect(), expected)));
  }

  test("writers never store a password", () =>
    withStorage({}, (map) => {
      const secretCfg = { ...config.defaultConfig, host: "h", password: "ssh-secret", authPassword: "web-secret" };
      storage.saveProfiles([{ id: "1", name: "n", kind: "ssh", config: secretCfg }]);
      storage.saveSavedConfig(secretCfg);
      for (const value of map.values()) {
        assert.doesNotMatch(value, /ssh-secret|web-secret/);
      }
      assert.equal(JSON.parse(map.get(K().profiles))[0].config.host, "h");
    }));

  test("connections are written only for listed profiles, in list order", () =>
    withStorage({}, (map) => {
      const e = (id) => ({ url: "u", embedUrl: "e", localPort: 1, remotePort: 2, installRoot: "", log: "", profileId: id, profileName: id, remoteUrl: "e" });
      storage.saveConnections([profile("b", {}), profile("a", {})], { a: e("a"), gone: e("gone"), b: e("b") });
      assert.deepEqual(Object.keys(JSON.parse(map.get(K().connections))), ["b", "a"]);
    }));
});
