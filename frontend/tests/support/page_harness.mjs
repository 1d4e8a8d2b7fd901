// A static server of dist/, Debian's headless Chromium and a recording
// stand-in for the native bridge, shared by the page tests.
// Needs `npm run build` first (dist/) and Debian's chromium-headless-shell
// (or $CHROMIUM): the same Chromium without the browser's own windows, a third
// of the full browser's CPU per page, which the suite's time on a small
// machine needs.
import { createServer } from "node:http";
import { existsSync } from "node:fs";
import { readdir, readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const distDir = fileURLToPath(new URL("../../dist/", import.meta.url));
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium-headless-shell";
const contentTypes = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// Runs in the page before its scripts. Every call is recorded with a copy of
// its arguments. window.__answers[cmd] answers it: {value}, {error}, or
// {defer: true}, which keeps the call open until __settle(cmd, {value|error}),
// or {byArg: name, values: {argValue: result}} (null for other values),
// or {sequence: [answer, ...]} (one per call, the last one repeated); an
// answer with {events: [...]} first sends each record to the call's onEvent
// channel, each in a task of its own as the native side's arrive.
// Unknown commands answer null. The listeners can be fired with __emit (or
// __emitAndWait).
function installMockBridge({ answers, storage }) {
  if (!sessionStorage.getItem("__seeded")) {
    sessionStorage.setItem("__seeded", "1");
    for (const [key, value] of Object.entries(storage ?? {})) localStorage.setItem(key, value);
  }
  window.__answers = answers ?? {};
  window.__calls = [];
  // The page's clock at each call, beside __calls: for delays measured where
  // the page keeps them, whatever the load of the machine running the test.
  window.__callTimes = [];
  window.__pending = [];
  window.__listeners = {};
  window.__sequenceCounts = {};
  let nextChannelId = 1;
  const copy = (v) => {
    try {
      return JSON.parse(JSON.stringify(v ?? null));
    } catch {
      return String(v);
    }
  };
  window.__ORVANE__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: copy(args) });
      window.__callTimes.push(performance.now());
      let answer = window.__answers[cmd];
      if (answer && answer.sequence) {
        const n = (window.__sequenceCounts[cmd] = (window.__sequenceCounts[cmd] ?? 0) + 1);
        answer = answer.sequence[Math.min(n, answer.sequence.length) - 1];
      }
      if (answer && answer.byArg) answer = { value: answer.values[args?.[answer.byArg]] ?? null };
      if (answer && answer.events && args?.onEvent) {
        const tick = () => new Promise((resolve) => setTimeout(resolve, 5));
        const settled = answer;
        return (async () => {
          for (const e of settled.events) {
            await tick();
            args.onEvent.onmessage(e);
          }
          await tick();
          if ("error" in settled) throw settled.error;
          return settled.value ?? null;
        })();
      }
      if (answer && answer.defer) {
        return new Promise((resolve, reject) => window.__pending.push({ cmd, args: copy(args), resolve, reject }));
      }
      if (answer && "error" in answer) return Promise.reject(answer.error);
      return Promise.resolve(answer && "value" in answer ? answer.value : null);
    },
    listen(event, handler) {
      (window.__listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        window.__listeners[event] = (window.__listeners[event] ?? []).filter((h) => h !== handler);
      });
    },
    Channel: class {
      constructor(onmessage) {
        this.id = nextChannelId++;
        this.onmessage = onmessage ?? (() => {});
      }
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
    },
  };
  window.__emit = (event, payload) => (window.__listeners[event] ?? []).forEach((h) => h({ event, id: 1, payload }));
  // As __emit, then waits, as the native side does for a paced event, for
  // the promises the handlers returned; resolves with how many there were.
  window.__emitAndWait = async (event, payload) => {
    const results = (window.__listeners[event] ?? []).map((h) => h({ event, id: 1, payload }));
    const waits = results.filter((r) => r && typeof r.then === "function");
    await Promise.all(waits);
    return waits.length;
  };
  // Settles the oldest open call of `cmd`.
  window.__settle = (cmd, outcome) => {
    const i = window.__pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`no open call of ${cmd}`);
    const [call] = window.__pending.splice(i, 1);
    if ("error" in outcome) call.reject(outcome.error);
    else call.resolve(outcome.value);
  };
}

// The built page, read once: a rebuild of dist/ while the tests run (it is
// emptied first) cannot take files away from under them.
async function loadDist() {
  const files = new Map();
  files.set("/index.html", await readFile(join(distDir, "index.html")));
  for (const name of await readdir(join(distDir, "assets"))) {
    files.set(`/assets/${name}`, await readFile(join(distDir, "assets", name)));
  }
  return files;
}

export async function startHarness() {
  const files = await loadDist();
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const body = files.get(path === "/" ? "/index.html" : path);
    if (!body) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": contentTypes[extname(path)] ?? (path === "/" ? "text/html" : "application/octet-stream") });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  if (!existsSync(chromiumPath)) {
    throw new Error(`${chromiumPath} is missing: install Debian's chromium-headless-shell (scripts/setup.sh does)`);
  }
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });

  // A fresh context per page: its own local storage.
  async function openPage({ answers = {}, storage = {}, viewport = { width: 1280, height: 860 }, userAgent } = {}) {
    const context = await browser.newContext({ viewport, userAgent });
    await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
    const page = await context.newPage();
    const pageErrors = [];
    page.on("pageerror", (error) => pageErrors.push(String(error)));
    await page.addInitScript(installMockBridge, { answers, storage });
    await page.goto(`${origin}/`);
    return {
      page,
      pageErrors,
      calls: (cmd) => page.evaluate((c) => window.__calls.filter((x) => !c || x.cmd === c), cmd),
      clearCalls: () => page.evaluate(() => { window.__calls = []; window.__callTimes = []; }),
      storage: () => page.evaluate(() => Object.fromEntries(Object.entries(localStorage))),
      fire: (event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]),
      settle: (cmd, outcome) => page.evaluate(([c, o]) => window.__settle(c, o), [cmd, outcome]),
      setAnswer: (cmd, answer) => page.evaluate(([c, a]) => (window.__answers[c] = a), [cmd, answer]),
      waitForCall: (cmd, count = 1) =>
        page.waitForFunction(([c, n]) => window.__calls.filter((x) => x.cmd === c).length >= n, [cmd, count], { timeout: 20000 }),
      waitForPending: (cmd) => page.waitForFunction((c) => window.__pending.some((p) => p.cmd === c), cmd, { timeout: 20000 }),
      close: () => context.close(),
    };
  }

  async function stop() {
    await browser.close();
    await new Promise((resolve) => server.close(resolve));
  }

  return { openPage, stop, origin };
}
