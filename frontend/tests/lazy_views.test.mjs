// What the first screen loads: the home view comes with the page's entry
// script alone, and every other view fetches its code the first time it is
// shown and then mounts, in the desktop frame and in the mobile layout.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { startHarness } from "./support/page_harness.mjs";
import { openAt, waitForCall } from "./support/page_calls.mjs";
import { sshProfile, stored } from "./support/fixtures.mjs";

let harness;
before(async () => (harness = await startHarness()));
after(async () => harness?.stop());

const A = sshProfile("1765700000000-a1", "box A", { host: "box.example", username: "kim" });

// The script files the page has fetched so far, by path, in fetch order.
const scriptsFetched = (page) =>
  page.evaluate(() =>
    performance
      .getEntriesByType("resource")
      .map((e) => new URL(e.name).pathname)
      .filter((path) => path.endsWith(".js")),
  );

const nav = (page) => page.getByRole("navigation", { name: "主导航" });

// Opens the page, waits for its first screen and the start-up calls, and
// checks that nothing but the entry script was fetched for it.
async function openFirstScreen(options, firstScreen) {
  const page = await openAt(harness, { storage: stored([A], A.id), ...options });
  await firstScreen(page).waitFor();
  await waitForCall(page, "desktop_log_file");
  const entry = await page.evaluate(() => new URL(document.querySelector("script[type=module]").src).pathname);
  assert.deepEqual(await scriptsFetched(page), [entry]);
  return page;
}

// Shows each view in turn: each one fetches code of its own and mounts, all
// its parts at once (a page test finding the first finds the others too).
async function showEachView(page, views) {
  for (const [label, mounted] of views) {
    const before = await scriptsFetched(page);
    await nav(page).getByRole("button", { name: label, exact: true }).click();
    const [first, ...others] = mounted(page);
    await first.waitFor();
    for (const part of others) assert.ok((await part.count()) > 0, `${label}: a part came later than the rest`);
    const fetched = await scriptsFetched(page);
    assert.ok(fetched.length > before.length, `${label}: no script fetched for the view`);
  }
  assert.deepEqual(page.pageErrors, []);
}

test("desktop: the home view needs only the entry script; every other view loads and mounts", async () => {
  const page = await openFirstScreen({}, (p) => p.getByText("欢迎回来"));
  await showEachView(page, [
    ["团队空间", (p) => [p.locator(".team-space")]],
    ["会话", (p) => [p.locator(".workbench"), p.getByTestId("rfs-root"), p.locator(".sidebar").getByText("当前连接")]],
    ["SSH", (p) => [p.getByTestId("ssh-connect"), p.getByTestId(`profile-row-${A.id}`)]],
    ["设置", (p) => [p.locator(".settings-card")]],
  ]);
  await page.close();
});

test("mobile: the home page needs only the entry script; every other page loads and mounts", async () => {
  const page = await openFirstScreen({ width: 900, height: 700 }, (p) => p.getByText("连接列表"));
  await showEachView(page, [
    ["文件", (p) => [p.locator(".mobile-explorer")]],
    ["SSH", (p) => [p.locator(".mobile-field").first()]],
    ["终端", (p) => [p.getByTestId("terminal-label")]],
    ["设置", (p) => [p.locator(".mobile-tabs")]],
  ]);
  await page.close();
});
