#!/usr/bin/env python3
"""The remote file browser in the real program, used as a person uses it.

    e2e_remote_fs_test.py PATH/TO/orvane-dev

Needs the private test sshd (ORVANE_SSHD_ENV) and the fixture service
packages (ORVANE_SERVICE_PACKAGES); ctest's fixtures provide both. Runs like
e2e_frontend_test.py (virtual X server, private D-Bus session with an
unlocked keyring, throw-away HOME whose XDG download folder is
"Downloads e2e", a release server and a remote install root of its own).
The desktop layout's file browser needs only a profile; only the
small-screen layout's, at the end, needs a connect, which deploys the
fixture service. On the rig's account the test makes a small tree in its
folder, with names of spaces, quotes and other scripts: a subfolder, a text
file, a PNG image, a binary file of about a megabyte, a sparse file of 2 GiB
and a hidden file.
Then, with clicks and typing only:

- the SSH view's "新增连接" makes a profile for the rig; the workbench's file
  browser lists the home;
- browse: the path bar goes to the test's folder, double clicks go down
  through the columns, the parent column shows where we came from, the
  listing is folders first and then by name, "显示隐藏" shows and hides the
  hidden file, and "上一级" goes back up;
- preview: the text file shows its lines, the binary file a hex dump of its
  first bytes (marked cut short, whole rows inside the column), the image a picture of its own size, in
  the preview column and in the grid view; after each click the preview
  under the new name says it is loading until the new file's own content
  comes, never the content of the file selected before;
- download: the row's context menu "下载" asks for a folder in the native
  dialog (answered by typing, through the X server, the path of the XDG
  download folder); the file lands there with the SHA-256 the rig computes,
  a second download of the same file gets the next free name and leaves the
  first alone, nothing else is left in the folder, and the transfer panel
  shows both jobs done;
- SIGTERM (as a logout or a service manager sends it) while the 2 GiB file
  is coming down: the program shuts down as closing its window does, so it
  ends and leaves no partial file in the download folder;
- the window: at 1280 x 860 and at the smallest size that keeps the desktop
  layout (990 x 770) the toolbar's and the columns' parts do not overlap or
  overflow and the preview keeps room for its body; at the window's minimum
  (920 x 640) the page takes its small-screen layout, whose file browser
  waits for a connection; after "连接" its path bar, given the test's folder
  typed in full, lists it.

The window checks come before the download ones, which end the program.
Screenshots of the main window at those sizes go to
$ORVANE_E2E_SCREENSHOT_DIR when set (on a failure, one of the whole X screen
too, where the native dialog shows). Whatever happens, the program and
WebKitWebDriver, the release server and the service the connect started are
stopped, and the remote folder is removed.
"""
import base64
import hashlib
import os
import shlex
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # the shared helpers below are imported from the source tree
import e2e_window_test as e2e  # noqa: E402
import e2e_launch_test as launch  # noqa: E402
from e2e_frontend_test import (ELEMENT, ENTER, UI_TIMEOUT, Page, close_program, create_profile,  # noqa: E402
                               open_ssh_view, run_against_rig_account)

from e2e_window_test import Failure, check, log_lines, wait_until  # noqa: E402
from e2e_xdisplay import XDisplay, choose_path_in_dialog, write_gtk_settings, png_bytes, top_windows  # noqa: E402

# The test's tree, inside the rig's folder of this test.
TREE = "it's \"e2e\" 目录 ✓"
SUBFOLDER = "sub folder"
INNER = "inner.txt"
TEXT_NAME = "notes 'a' \"b\" 文本.txt"
IMAGE_NAME = "pixel 图.png"
BINARY_NAME = "data 'raw' ünï.bin"
HIDDEN_NAME = ".hidden e2e"
TEXT = "first line — α β γ\nsecond line: 'single' \"double\" $HOME\n\tthird line, tabbed\nlast line 文本\n"
IMAGE_SIZE = (24, 16)
BINARY_HEAD = b"E2E\x00\x01\x02\x03\xff"
BINARY_RANDOM = 1_000_003
# Sparse: no disk space on the rig; it comes down for many seconds.
BIG_NAME = "zero e2e.bin"
BIG_BYTES = 2 << 30
# Folders first, then files by name (every name's first letter differs).
LISTED = [SUBFOLDER, BINARY_NAME, TEXT_NAME, IMAGE_NAME, BIG_NAME]
DOWNLOADED = [BINARY_NAME, "data 'raw' ünï-1.bin"]

CURRENT = '[data-testid="rfs-col-current"]'
DOUBLE_CLICK_MS = 2000
PARENT = '[data-testid="rfs-col-parent"]'
PREVIEW = '[data-testid="rfs-preview"]'
TASKS = '[data-testid="rfs-task-panel"] .rfs-task-row'
PATH_INPUT = '.rfs-pathbar input[aria-label="路径"]'
CONNECT_TIMEOUT = 300.0  # a deploy of the fixture service, on a loaded machine


class RemoteTree:
    """The tree on the rig's account; the binary file's hash and head as the rig reads them."""

    def __init__(self, rig):
        self.dir = rig.dir + "/" + TREE
        q = shlex.quote
        sub = self.dir + "/" + SUBFOLDER
        steps = [f"mkdir -p {q(sub)}", f"printf 'inner\\n' > {q(sub + '/' + INNER)}",
                 f"printf 'hidden\\n' > {q(self.dir + '/' + HIDDEN_NAME)}"]
        for name, data in ((TEXT_NAME, TEXT.encode()), (IMAGE_NAME, png_bytes(*IMAGE_SIZE))):
            steps.append(f"printf %s {q(base64.b64encode(data).decode())} | base64 -d > {q(self.dir + '/' + name)}")
        binary = q(self.dir + "/" + BINARY_NAME)
        head = "".join(f"\\{b:03o}" for b in BINARY_HEAD)
        steps.append(f"{{ printf '{head}'; head -c {BINARY_RANDOM} /dev/urandom; }} > {binary}")
        steps.append(f"truncate -s {BIG_BYTES} {q(self.dir + '/' + BIG_NAME)}")
        steps.append(f"sha256sum < {binary}; head -c 4096 {binary} | base64 -w0")
        out = rig.run(" && ".join(steps)).split("\n")
        self.binary_sha256 = out[0].split()[0]
        self.binary_head = base64.b64decode(out[1])
        check(self.binary_head.startswith(BINARY_HEAD) and len(self.binary_head) == 4096,
              f"the binary file's head as the rig reads it: {self.binary_head[:16]!r}")


def hex_row(data, offset):
    """The hex dump's line of the 16 bytes at `offset`, as the preview shows it."""
    chunk = data[offset:offset + 16]
    hexes = " ".join(f"{b:02x}" for b in chunk).ljust(48)
    text = "".join(chr(b) if 32 <= b <= 126 else "." for b in chunk)
    return f"{offset:08x}  {hexes}  {text}"


# the preview column, until the test reads them.
WATCH_PREVIEW = """
const column = document.querySelector('.rfs-col-preview');
if (!column) return null;
window.__e2ePreviewSeen = [];
const note = () => {
  const title = column.querySelector('.rfs-preview-title');
  const body = column.querySelector('.rfs-preview-body > *');
  window.__e2ePreviewSeen.push([title && title.textContent, body && body.className.split(' ')[0]]);
};
window.__e2ePreviewWatch = new MutationObserver(note);
window.__e2ePreviewWatch.observe(column, {subtree: true, childList: true, characterData: true, attributes: true});
return 'watching';
"""


class Browser:
    """The file browser's columns on the page."""

    def __init__(self, page):
        self.page = page
        self.sync = page.session.sync

    def names(self, column=CURRENT):
        return self.sync(f"return [...document.querySelectorAll('{column} .rfs-row')]"
                         ".sort((a, b) => a.dataset.index - b.dataset.index).map(e => e.textContent)")

    def ready(self, column=CURRENT):
        """The column's rows once it is not loading."""
        def done():
            if self.sync(f"return !!document.querySelector('{column} .rfs-loading-overlay')"):
                return None
            error = self.page.text(f"{column} .error-line")
            check(not error, f"the column {column} shows {error!r}")
            return [self.names(column)]
        return wait_until(done, f"{column} to be listed", timeout=UI_TIMEOUT, interval=0.2)[0]

    def wait_names(self, wanted, column=CURRENT):
        seen = []

        def listed():
            seen[:] = self.ready(column)
            return seen == wanted
        try:
            wait_until(listed, f"{column} to list {wanted}", timeout=UI_TIMEOUT, interval=0.2)
        except Failure as e:
            raise Failure(f"{e} (it lists {seen})") from None

    def row(self, name, column=CURRENT):
        """The css of the row showing `name` (the name itself may hold any character)."""
        index = wait_until(lambda: self.sync(
            f"const r = [...document.querySelectorAll('{column} .rfs-row')].find(e => e.textContent === arguments[0]);"
            "return r ? r.dataset.index : null;", name), f"a row {name!r} in {column}", timeout=UI_TIMEOUT,
            interval=0.2)
        return f'{column} .rfs-row[data-index="{index}"]'

    def content(self, css):
        return self.sync("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", css)

    def selected(self, column=CURRENT):
        return self.content(f'{column} .rfs-row[aria-selected="true"]')

    def pointer(self, css, steps):
        element = self.page.find(css)
        actions = [{"type": "pointerMove", "origin": {ELEMENT: element}, "x": 0, "y": 0, "duration": 0}] + steps
        self.page.driver.request("POST", self.page.base + "/actions", {"actions": [
            {"type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"}, "actions": actions}]})
        self.page.driver.request("DELETE", self.page.base + "/actions")

    def double_click(self, css):
        # A loaded machine can deliver the second click later than GTK's
        # usual 400 ms, so the program runs with a longer double-click time;
        # waiting it out first keeps the clicks before this one from
        # counting towards it (a third click is no double click).
        time.sleep(DOUBLE_CLICK_MS / 1000 + 0.1)
        click = [{"type": "pointerDown", "button": 0}, {"type": "pointerUp", "button": 0}]
        self.pointer(css, click + click)

    def right_click(self, css):
        self.pointer(css, [{"type": "pointerDown", "button": 2}, {"type": "pointerUp", "button": 2}])

    def path(self):
        return self.sync(f"return document.querySelector('{PATH_INPUT}').value")

    def select(self, name, shown):
        """Clicks the row of `name`; waits for its preview to show a `shown`
        element. Until then the preview under its name may only say it is
        loading: never show what was read for the file selected before."""
        check(self.sync(WATCH_PREVIEW) == "watching", "the preview column is not there")
        self.page.click(self.row(name))
        wait_until(lambda: self.selected() == name, f"{name!r} to be selected", timeout=UI_TIMEOUT, interval=0.2)
        wait_until(lambda: self.content(f"{PREVIEW} .rfs-preview-title") == name and self.sync(
            f"return !!document.querySelector('{PREVIEW} .rfs-preview-body > .{shown}')"),
            f"the preview of {name!r}", timeout=UI_TIMEOUT, interval=0.2)
        seen = self.sync("window.__e2ePreviewWatch.disconnect(); return window.__e2ePreviewSeen;")
        wrong = [body for title, body in seen if title == name and body not in ("muted", shown)]
        check(not wrong, f"the preview of {name!r} showed {wrong} before {shown} (all seen: {seen})")


def open_file_browser(page, rig):
    open_ssh_view(page)
    create_profile(page, rig)
    page.click('nav.navbar button[aria-label="会话"]')
    page.find('.file-browser-slot[data-enabled="true"] [data-testid="rfs-root"]')


def open_tree(page, browser, rig):
    """From the home, where a desktop browser starts: the path bar, as typed,
    to the rig's folder of this test, then a double click down into the tree."""
    home_base = os.path.basename(rig.dir)
    check(browser.path() == "~", f"the browser starts at {browser.path()!r}")
    browser.ready()
    page.type_into(PATH_INPUT, "~/" + home_base)
    page.keys(ENTER)
    browser.wait_names([TREE])
    check(home_base in browser.ready(PARENT), f"the parent column: {browser.names(PARENT)}")
    browser.double_click(browser.row(TREE))
    browser.wait_names(LISTED)
    check(browser.path() == f"~/{home_base}/{TREE}", f"the path bar after a double click: {browser.path()!r}")
    wait_until(lambda: browser.selected(PARENT) == TREE, "the folder we came from in the parent column",
               timeout=UI_TIMEOUT, interval=0.2)


def browse(page, browser, rig):
    home_base = os.path.basename(rig.dir)
    open_tree(page, browser, rig)

    # The hidden file comes and goes with "显示隐藏".
    page.click(".rfs-toggle input")
    wait_until(lambda: sorted(browser.names()) == sorted(LISTED + [HIDDEN_NAME]), "the hidden file",
               timeout=UI_TIMEOUT, interval=0.2)
    check(browser.names()[0] == SUBFOLDER, f"with hidden files: {browser.names()}")
    page.click(".rfs-toggle input")
    browser.wait_names(LISTED)

    browser.double_click(browser.row(SUBFOLDER))
    browser.wait_names([INNER])
    wait_until(lambda: browser.names(PARENT) == LISTED and browser.selected(PARENT) == SUBFOLDER,
               "the test's folder in the parent column", timeout=UI_TIMEOUT, interval=0.2)
    page.click('.rfs-pathbar button[aria-label="上一级"]')
    browser.wait_names(LISTED)
    check(browser.path() == f"~/{home_base}/{TREE}", f"the path bar after 上一级: {browser.path()!r}")
    check(browser.selected() == SUBFOLDER, f"selected after 上一级: {browser.selected()!r}")


def image_shown(page, css):
    return page.session.sync(
        "const i = document.querySelector(arguments[0]);"
        "return i && i.complete && i.naturalWidth > 0 ? [i.naturalWidth, i.naturalHeight, i.src.slice(0, 23)] : null;",
        css)


# Where the hex dump's widest row ends on screen, the preview column's right
# edge, and how far the preview's body scrolls sideways.
HEX_FIT = """
const dump = document.querySelector('.rfs-preview-hex');
const range = document.createRange();
range.selectNodeContents(dump);
const body = dump.closest('.rfs-preview-body');
return {right: Math.max(...[...range.getClientRects()].map(r => r.right)),
        column: dump.closest('.rfs-col').getBoundingClientRect().right,
        hidden: body.scrollWidth - body.clientWidth};
"""


def preview(page, browser, tree):
    browser.select(TEXT_NAME, "rfs-preview-text")
    wait_until(lambda: page.session.sync(
        f"const e = document.querySelector('{PREVIEW} .rfs-preview-text'); return e && e.textContent;") == TEXT,
        "the text file's lines in the preview", timeout=UI_TIMEOUT, interval=0.2)
    meta = page.text(f"{PREVIEW} .rfs-preview-meta")
    check("text/plain" in meta and "已截断" not in meta, f"the text preview's line: {meta!r}")

    browser.select(BINARY_NAME, "rfs-preview-hex")
    dump = wait_until(lambda: browser.content(f"{PREVIEW} .rfs-preview-hex"), "the binary file's hex dump",
                      timeout=UI_TIMEOUT, interval=0.2)
    rows = dump.split("\n")
    check(len(rows) == 256, f"the hex dump has {len(rows)} rows, wanted 4096 bytes in 256")
    for offset in (0, 16, 4080):
        check(rows[offset // 16] == hex_row(tree.binary_head, offset),
              f"hex row {offset}: {rows[offset // 16]!r}, wanted {hex_row(tree.binary_head, offset)!r}")
    check("已截断" in page.text(f"{PREVIEW} .rfs-preview-meta"), "the hex dump is not marked cut short")
    fit = page.session.sync(HEX_FIT)
    check(fit["right"] <= fit["column"] and fit["hidden"] <= 0,
          f"the hex rows at 1280 x 860 run past the preview column: {fit}")

    browser.select(IMAGE_NAME, "rfs-preview-image")
    shown = wait_until(lambda: image_shown(page, f"{PREVIEW} img.rfs-preview-image"), "the image's preview",
                       timeout=UI_TIMEOUT, interval=0.2)
    check(shown == [*IMAGE_SIZE, "data:image/jpeg;base64,"], f"the image preview: {shown}")
    page.screenshot("preview-image")

    page.click('.rfs-view-toggle button[aria-label="缩略图视图"]')
    cell = wait_until(lambda: page.session.sync(
        "const c = [...document.querySelectorAll('[data-testid=\"rfs-thumb-grid\"] .rfs-thumb-cell')];"
        "const i = c.findIndex(e => e.title === arguments[0]); return i < 0 ? null : i + 1;", IMAGE_NAME),
        "the image's cell in the grid", timeout=UI_TIMEOUT, interval=0.2)
    shown = wait_until(lambda: image_shown(page, f'[data-testid="rfs-thumb-grid"] .rfs-thumb-cell:nth-child({cell}) img'),
                       "the image's thumbnail in the grid", timeout=UI_TIMEOUT, interval=0.2)
    check(shown[:2] == list(IMAGE_SIZE), f"the grid's thumbnail: {shown}")
    page.screenshot("grid")
    page.click('.rfs-view-toggle button[aria-label="列表视图"]')
    browser.wait_names(LISTED)


def start_download(page, browser, xdisplay, folder, name):
    """The row's context menu "下载", the folder typed into the dialog; the css of the job's task row."""
    before_tasks = page.session.sync(f"return [...document.querySelectorAll('{TASKS}')].map(e => e.dataset.taskId)")
    browser.right_click(browser.row(name))
    item = wait_until(lambda: page.session.sync(
        "const b = [...document.querySelectorAll('.rfs-context-menu .rfs-menu-item')];"
        "const i = b.findIndex(e => e.innerText.trim() === '下载'); return i < 0 ? null : i + 1;"),
        "下载 in the context menu", timeout=UI_TIMEOUT, interval=0.2)
    windows = top_windows()
    page.click(f".rfs-context-menu .rfs-menu-item:nth-child({item})")
    choose_path_in_dialog(xdisplay, windows, folder)
    task = wait_until(lambda: [t for t in page.session.sync(
        f"return [...document.querySelectorAll('{TASKS}')].map(e => e.dataset.taskId)") if t not in before_tasks],
        "the download's task row", timeout=UI_TIMEOUT, interval=0.2)
    check(len(task) == 1, f"new task rows: {task}")
    return f'{TASKS}[data-task-id="{task[0]}"]'


def download_once(page, browser, xdisplay, folder):
    """A download of the binary file, until its task row says it is done; the row's css."""
    row = start_download(page, browser, xdisplay, folder, BINARY_NAME)

    def finished():
        state = page.session.sync(f"return document.querySelector('{row}').dataset.state")
        check(state in ("started", "progress", "done"), f"the download ended {state}: {page.text(row)!r}")
        return state == "done"
    wait_until(finished, "the download to finish", timeout=UI_TIMEOUT, interval=0.2)
    return row


def download(page, browser, xdisplay, downloads, tree):
    os.makedirs(downloads.dir)
    for count in range(1, len(DOWNLOADED) + 1):
        row = download_once(page, browser, xdisplay, downloads.dir)
        check(page.text(f"{row} .rfs-task-label") == "下载 1 项" and page.text(f"{row} .rfs-task-count") == "1/1",
              f"the task row: {page.text(row)!r}")
        names = sorted(os.listdir(downloads.dir))
        check(names == sorted(DOWNLOADED[:count]), f"after download {count} the folder holds {names}")
        for kept in names:
            with open(os.path.join(downloads.dir, kept), "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            check(digest == tree.binary_sha256, f"{kept}: SHA-256 {digest}, the rig's {tree.binary_sha256}")
    states = page.session.sync(f"return [...document.querySelectorAll('{TASKS}')].map(e => e.dataset.state)")
    check(states == ["done", "done"], f"the transfer panel: {states}")


def sigterm_during_download(page, browser, xdisplay, downloads, binary, home):
    """SIGTERM while the big file comes down: the program shuts down as
    closing its window does and ends; its partial file goes with it."""
    pids = e2e.program_pids(binary, home)
    check(len(pids) == 1, f"the program's processes: {pids}")
    start_download(page, browser, xdisplay, downloads.dir, BIG_NAME)

    def arriving():
        sizes = {}
        for name in set(os.listdir(downloads.dir)) - set(DOWNLOADED):
            try:
                sizes[name] = os.path.getsize(os.path.join(downloads.dir, name))
            except OSError:
                pass
        return [name for name, size in sizes.items() if 0 < size < BIG_BYTES]
    coming = wait_until(arriving, "the big file's first bytes", timeout=UI_TIMEOUT, interval=0.05)
    os.kill(pids[0], signal.SIGTERM)
    wait_until(lambda: not e2e.program_running(binary, home), "the program to end after SIGTERM", timeout=30)
    names = sorted(os.listdir(downloads.dir))
    check(names == sorted(DOWNLOADED), f"after SIGTERM during the download of {coming} the folder holds {names}")
    check("closing the windows on SIGTERM" in log_lines(home), "desktop.log does not note the signal")


# The browser's parts that must sit side by side without overlapping, and
# the height the preview's body keeps.
LAYOUT = """
const box = (e) => e.getBoundingClientRect();
const overlaps = [];
for (const row of ['.rfs-toolbar', '.rfs-columns']) {
  const parts = [...document.querySelector(row).children].map(box).filter(r => r.width > 0);
  for (let i = 1; i < parts.length; i++) if (parts[i].left < parts[i - 1].right - 0.5) overlaps.push(row + ' #' + i);
  const outer = box(document.querySelector(row));
  if (parts.length && parts[parts.length - 1].right > outer.right + 0.5) overlaps.push(row + ' overflows');
}
const widths = [...document.querySelectorAll('.rfs-columns > .rfs-col')].map(e => Math.round(box(e).width));
return {overlaps, widths, body: Math.round(box(document.querySelector('.rfs-preview-body')).height)};
"""


def resize(page, width, height):
    page.driver.request("POST", page.base + "/window/rect", {"width": width, "height": height})
    rect = page.driver.request("GET", page.base + "/window/rect")
    check((rect["width"], rect["height"]) == (width, height), f"the window at {width} x {height}: {rect}")
    wait_until(lambda: page.session.sync("return [window.innerWidth, window.innerHeight]") == [width, height],
               f"the page at {width} x {height}", timeout=UI_TIMEOUT, interval=0.2)


def desktop_sizes(page, browser):
    """The browser at the window's first size and at the smallest that keeps
    the desktop layout (more than 980 wide and 760 high): a file selected
    and nothing overlapping."""
    browser.select(TEXT_NAME, "rfs-preview-text")
    for width, height in ((1280, 860), (990, 770)):
        resize(page, width, height)
        check(not page.session.sync("return document.documentElement.classList.contains('mobile-shell-active')"),
              f"the small-screen layout at {width} x {height}")
        layout = page.session.sync(LAYOUT)
        check(not layout["overlaps"] and min(layout["widths"]) >= 150 and layout["body"] >= 60,
              f"the browser's layout at {width} x {height}: {layout}")
        page.screenshot(f"browser-{width}x{height}")


def small_layout(page, browser, rig):
    """At the window's minimum the page takes its small-screen layout, whose
    browser waits for a connection; once "连接" has connected (the only
    deploy of the test), its path bar takes it to the test's folder, the
    name typed in full."""
    resize(page, 920, 640)
    page.find('html.mobile-shell-active .mobile-file-browser [data-testid="rfs-root"].rfs-disabled')
    page.screenshot("browser-920x640-offline")
    page.click(".mobile-session-strip .btn-primary")
    try:
        page.find('.mobile-file-browser [data-testid="rfs-root"]:not(.rfs-disabled)', timeout=CONNECT_TIMEOUT)
    except Failure as e:
        raise Failure(f"{e}; the header says {page.text('.mobile-header-status')!r}") from None
    check(browser.path() == "~", f"the small layout's browser starts at {browser.path()!r}")
    tree = f"~/{os.path.basename(rig.dir)}/{TREE}"
    page.type_into(PATH_INPUT, tree)
    page.keys(ENTER)
    browser.wait_names(LISTED)
    check(browser.path() == tree, f"the path bar after typing: {browser.path()!r}")
    page.click(browser.row(TEXT_NAME))
    wait_until(lambda: browser.selected() == TEXT_NAME, "the text file selected", timeout=UI_TIMEOUT, interval=0.2)
    page.screenshot("browser-920x640")
    # Back to the desktop layout, whose browser starts anew at the home.
    resize(page, 1280, 860)
    page.find('.file-browser-slot[data-enabled="true"] [data-testid="rfs-root"]')


def run(driver, binary, home, rig, shots):
    tree = RemoteTree(rig)
    downloads = launch.Downloads(home)
    write_gtk_settings(home, DOUBLE_CLICK_MS)
    xdisplay = XDisplay()
    session = e2e.Session(driver, binary, [])
    page = Page(session, shots)
    browser = Browser(page)
    try:
        wait_until(lambda: any(l.startswith("frontend react-mounted: ") for l in log_lines(home)),
                   "the front end to mount", timeout=UI_TIMEOUT)
        open_file_browser(page, rig)
        browse(page, browser, rig)
        preview(page, browser, tree)
        desktop_sizes(page, browser)
        # Typed before the native dialog is: once the X server has had keys
        # from XTEST, the driver's own typing into the page loses its
        # shifted and non-Latin characters.
        small_layout(page, browser, rig)
        open_tree(page, browser, rig)
        download(page, browser, xdisplay, downloads, tree)
        page.screenshot("transfers-1280x860")
        sigterm_during_download(page, browser, xdisplay, downloads, binary, home)
    except Failure:
        try:
            page.screenshot("failure")
            if shots:
                xdisplay.screenshot(os.path.join(shots, "failure-screen.png"))
        except (Failure, OSError):
            pass
        raise
    finally:
        xdisplay.close()
        close_program(session, driver)


def main():
    # The thumbnails are made on the test host (this machine) by one of the
    # image tools the program tries; the set-up installs Pillow for that.
    if subprocess.run(["/usr/bin/python3", "-c", "import PIL"], capture_output=True).returncode != 0:
        print("FAIL: the Debian package python3-pil is not installed: scripts/setup.sh must install it")
        return 1
    return run_against_rig_account(__doc__, __file__, "remote_fs", run)


if __name__ == "__main__":
    sys.exit(main())
