// Loads the built page in Debian's headless Chromium with a recording stand-in
// for the native bridge, and checks what the page asks of the bridge and shows.
// Needs `npm run build` first (dist/) and /usr/bin/chromium (or $CHROMIUM).
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const distDir = fileURLToPath(new URL("../dist/", import.meta.url));
const chromiumPath = process.env.CHROMIUM ?? "/usr/bin/chromium";
const contentTypes = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css" };

// A stand-in for window.__ORVANE__: records every call and listener, answers
// desktop_log_file from window.__mockAnswers, and lets the test fire events.
function installMockBridge(answers) {
  window.__calls = [];
  window.__listeners = {};
  window.__ORVANE__ = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args });
      const answer = answers[cmd];
      if (answer && "error" in answer) return Promise.reject(answer.error);
      return Promise.resolve(answer ? answer.value : null);
    },
    listen(event, handler) {
      (window.__listeners[event] ??= []).push(handler);
      return Promise.resolve(() => {
        window.__listeners[event] = window.__listeners[event].filter((h) => h !== handler);
      });
    },
    Channel: class {
      constructor(onmessage) {
        this.onmessage = onmessage ?? (() => {});
      }
    },
  };
  window.__emit = (event, payload) => (window.__listeners[event] ?? []).forEach((h) => h({ event, payload }));
}

let server;
let origin;
let browser;

before(async () => {
  server = createServer(async (req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(distDir, path === "/" ? "index.html" : path);
    try {
      const body = await readFile(file);
      res.writeHead(200, { "content-type": contentTypes[extname(file)] ?? "application/octet-stream" });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: chromiumPath,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
  });
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

async function openPage(answers) {
  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  await page.addInitScript(installMockBridge, answers);
  await page.goto(`${origin}/`);
  return { page, pageErrors };
}

test("the page loads, names the product and shows the log path it asked for", async () => {
  const { page, pageErrors } = await openPage({ desktop_log_file: { value: "/home/u/.local/share/com.kelvasori.orvanedev/desktop.log" } });
  await page.getByRole("heading", { name: "Orvane Dev" }).waitFor();
  await page.getByTestId("log-path").getByText("desktop.log").waitFor();
  const calls = await page.evaluate(() => window.__calls);
  assert.deepEqual(
    calls.filter((c) => c.cmd === "desktop_log_file"),
    // StrictMode runs effects twice in development builds only; this is the production bundle.
    [{ cmd: "desktop_log_file", args: {} }],
  );
  assert.deepEqual(pageErrors, []);
  await page.close();
});

test("a failed call shows the command's error text", async () => {
  const { page } = await openPage({ desktop_log_file: { error: "app data dir unavailable" } });
  await page.getByTestId("error").getByText("app data dir unavailable").waitFor();
  await page.close();
});

test("deep-link and desktop-log events are listed in arrival order", async () => {
  const { page } = await openPage({ desktop_log_file: { value: "/tmp/desktop.log" } });
  await page.waitForFunction(() => window.__listeners["orvane-dev-deep-link"]?.length && window.__listeners["desktop-log"]?.length);
  await page.evaluate(() => {
    window.__emit("desktop-log", "部署完成");
    window.__emit("orvane-dev-deep-link", ["orvane-dev://open?x=1"]);
  });
  const items = page.getByTestId("events").locator("li");
  await items.nth(1).waitFor();
  assert.deepEqual(await items.evaluateAll((els) => els.map((e) => [e.dataset.event, e.textContent])), [
    ["desktop-log", "desktop-log 部署完成"],
    ["orvane-dev-deep-link", 'orvane-dev-deep-link ["orvane-dev://open?x=1"]'],
  ]);
  await page.close();
});
