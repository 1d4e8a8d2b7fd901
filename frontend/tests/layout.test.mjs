// detectLayout's thresholds and the mobile layout's fixed structure, in Node.
import { test } from "node:test";
import assert from "node:assert/strict";
import { bundleModule } from "./support/bundle_ts.mjs";

const layout = await bundleModule("src/layout.ts");
const desktopUa = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
const androidUa = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/126 Mobile";

test("detectLayout: window sizes, user agents and pointers", () => {
  const cases = [
    // [what, userAgent, width, height, coarse pointer without hover, expected]
    ["1280 x 760: short side at the limit", desktopUa, 1280, 760, false, "mobile"],
    ["1280 x 761: short side just above", desktopUa, 1280, 761, false, "desktop"],
    ["980 x 900: width at the limit", desktopUa, 980, 900, false, "mobile"],
    ["981 x 900: width just above", desktopUa, 981, 900, false, "desktop"],
    ["1280 x 860: the usual window", desktopUa, 1280, 860, false, "desktop"],
    ["portrait phone", desktopUa, 390, 844, false, "mobile"],
    ["tall narrow window", desktopUa, 900, 1400, false, "mobile"],
    ["wide but short window", desktopUa, 1920, 700, false, "mobile"],
    ["Android on a big screen", androidUa, 2560, 1600, false, "mobile"],
    ["android in lower case", "foo ANDROID bar", 2560, 1600, false, "mobile"],
    ["touch-only pointer on a big screen", desktopUa, 1920, 1080, true, "mobile"],
    ["missing sizes count as 0", desktopUa, undefined, undefined, false, "mobile"],
    ["NaN sizes count as 0", desktopUa, NaN, 1080, false, "mobile"],
  ];
  for (const [what, userAgent, innerWidth, innerHeight, coarse, expected] of cases) {
    const env = { userAgent, innerWidth, innerHeight, coarsePointerWithoutHover: coarse };
    assert.equal(layout.detectLayout(env), expected, what);
  }
  assert.equal(layout.detectLayout(null), "desktop", "no window, no navigator");
});

test("document classes follow the layout, the orientation and the user agent", () => {
  const cases = [
    [desktopUa, 1280, 860, []],
    [desktopUa, 390, 844, ["mobile-shell-active"]],
    [desktopUa, 1280, 760, ["mobile-shell-active", "mobile-shell-landscape"]],
    [androidUa, 844, 390, ["mobile-shell-active", "mobile-shell-landscape", "android-shell-active"]],
    [androidUa, 390, 390, ["mobile-shell-active", "android-shell-active"]],
  ];
  for (const [userAgent, innerWidth, innerHeight, expected] of cases) {
    const env = { userAgent, innerWidth, innerHeight, coarsePointerWithoutHover: false };
    assert.deepEqual(layout.layoutClassesFor(layout.detectLayout(env), env), expected, `${innerWidth}x${innerHeight}`);
  }
});

test("mobile pages: navigation order, team space shows home, header labels", () => {
  assert.deepEqual(
    layout.MOBILE_NAV_ITEMS.map((i) => [i.id, i.label]),
    [["home", "主页"], ["explorer", "文件"], ["ssh", "SSH"], ["terminal", "终端"], ["settings", "设置"]],
  );
  const cases = [
    ["home", "home", "主页"],
    ["team-space", "home", "设置"],
    ["explorer", "explorer", "文件"],
    ["ssh", "ssh", "SSH"],
    ["terminal", "terminal", "终端"],
    ["settings", "settings", "设置"],
  ];
  for (const [panel, page, label] of cases) {
    assert.equal(layout.mobilePageFor(panel), page, panel);
    assert.equal(layout.mobilePageLabel(panel), label, panel);
  }
  assert.deepEqual(layout.MOBILE_SETTINGS_TABS.map((t) => t.id), ["account", "credentials", "cloud-hosts", "system"]);
});

test("mobile profile detail lines", () => {
  const cfg = (host, username, port, localPort) => ({ host, username, port, localPort });
  const cases = [
    ["local", cfg("localhost", "local", 22, 8787), undefined, "本机 8787", "本机 8787"],
    ["ssh", cfg("box", "", 2222, 32777), undefined, "用户@box:2222", "用户@box:2222"],
    ["ssh", cfg("box", "kim", 22, 32777), undefined, "kim@box:22", "kim@box:22"],
    ["ssh", cfg("", "kim", 22, 32777), undefined, "未配置 SSH", "未设置主机"],
    ["ssh", cfg("box", "kim", 22, 32777), "http://127.0.0.1:32777/", "kim@box:22", "http://127.0.0.1:32777/"],
  ];
  for (const [kind, config, url, detail, row] of cases) {
    assert.equal(layout.mobileProfileDetail(kind, config), detail);
    assert.equal(layout.mobileRowDetail(kind, config, url), row);
  }
});

test("style sheets take every colour from the theme tokens", async () => {
  const { readdir, readFile } = await import("node:fs/promises");
  const src = new URL("../src/", import.meta.url);
  const sheets = (await readdir(src, { recursive: true })).filter((f) => f.endsWith(".css") && f !== "theme.css");
  const literal = /#[0-9a-fA-F]{3,8}\b|\brgba?\(|\bhsla?\(/;
  const offending = [];
  for (const name of sheets) {
    const lines = (await readFile(new URL(name, src), "utf8")).split("\n");
    lines.forEach((line, i) => literal.test(line) && offending.push(`${name}:${i + 1}: ${line.trim()}`));
  }
  assert.deepEqual(offending, []);
});
