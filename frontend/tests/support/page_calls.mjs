// Page-first helpers over page_harness.mjs for the tests of the home,
// settings, terminal and mobile views: they hold the Playwright page and read
// the recorded calls from it.

// Opens the page at a window size (and user agent); the page's close ends
// its context, and page.pageErrors collects its uncaught errors.
export async function openAt(harness, { answers, storage, width = 1280, height = 860, userAgent } = {}) {
  const opened = await harness.openPage({ answers, storage, viewport: { width, height }, userAgent });
  const { page } = opened;
  page.pageErrors = opened.pageErrors;
  page.close = opened.close;
  return page;
}

export function callsOf(page, cmd) {
  return page.evaluate((c) => window.__calls.filter((x) => x.cmd === c), cmd);
}

// Waits for the count-th call of cmd and answers all calls of it so far.
export async function waitForCall(page, cmd, count = 1) {
  await page.waitForFunction(([c, n]) => window.__calls.filter((x) => x.cmd === c).length >= n, [cmd, count]);
  return callsOf(page, cmd);
}
