#!/usr/bin/env python3
"""The sync account and the personal assets in the real program, used as a
person uses them.

    e2e_sync_test.py PATH/TO/orvane-dev PATH/TO/orvane-dev-invoke

Needs the test sync server (ORVANE_SYNC_SERVER_ENV; ctest's fixture
provides it). Runs like e2e_window_test.py (virtual X server, private D-Bus
session with an unlocked keyring, throw-away HOME whose default web browser
only notes the URLs it is handed) with the program pointed at the sync
server, and drives the main window's page with clicks and typing only:

- in the settings' account section, "登录 kestrin" opens the sign-in page in
  the browser; the test plays the person in that browser (it loads the page
  as an account of its own and reads the ticket) and pastes the ticket into
  the pasted-ticket field: the section shows the signed-in account;
- the refresh token is in the credential store (read back through the
  program's own secret_get, and still good at the server) and in no file
  of the HOME, in UTF-8 or UTF-16 (local storage keeps the account there);
- another device of the account puts skills and a tool on the server; "同步"
  in the team-space view pulls them: the files land in the team-space
  library under the app data folder with the server's content and the view
  lists them; a second "同步" finds nothing new;
- a skill edited in the view is pushed with its revision: the server holds
  the new text under a new revision; a tool deleted in the view (confirmed
  in the page's confirm dialog) is deleted on the server and lands in the
  local trash;
- "退出登录" takes the refresh token out of the credential store;
- no ticket, access or refresh token ever reaches desktop.log.

Screenshots of the account section and the team-space view at 1280 x 860 and
at 920 x 640 go to $ORVANE_E2E_SCREENSHOT_DIR when set. Whatever happens, the
program and WebKitWebDriver are stopped and the HOME is removed.
"""
import base64
import json
import os
import re
import subprocess
import sys
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # the shared helpers below are imported from the source tree
import e2e_window_test as e2e  # noqa: E402
import e2e_launch_test as launch  # noqa: E402

from e2e_frontend_test import Page, driving  # noqa: E402
from e2e_window_test import Failure, check, log_lines, wait_until  # noqa: E402

UI_TIMEOUT = 60.0
REFRESH_KEY = "sync_refresh_token"
ACCOUNT_SECTION = '[data-section="account"]'
PULL_BUTTON = 'button[title="从云端同步个人资产"]'
SKILLS = '.ts-column[data-column="技能"]'
TOOLS = '.ts-column[data-column="工具"]'
TRASH = '.ts-column[data-column="回收站"]'
SIZES = [(1280, 860), (920, 640)]
ENTER = "\ue007"

# What the account's other device puts on the server.
SKILLS_SEEDED = {
    "e2e-deploy": "---\nname: deploy\ndescription: 部署到测试机\n---\n\n## 步骤\n\n1. 构建\n2. 上传 `dist/`\n",
    "e2e-notes": "Notes on the rig\n\nline two — with a dash\n",
}
TOOLS_SEEDED = {
    "e2e-grep": {"name": "grep helper", "description": "在仓库里查找文字", "command_template": "rg -n {pattern}",
                 "params": [{"name": "pattern", "required": True}], "dangerous": False, "auto_enter": False},
}
EDITED_SKILL = "e2e-notes"
EDITED_BODY = "Notes on the rig, edited on this desktop\n\n新的一行\n"


class SyncServer:
    """The ctest run's sync server, as another device and a browser reach it."""

    def __init__(self):
        env_file = os.environ["ORVANE_SYNC_SERVER_ENV"]
        self.host_port = launch.read_env_file(env_file)["ORVANE_DEV_SYNC_SERVER"]
        self.base = f"http://{self.host_port}/sync"
        self.access_log = os.path.join(os.path.dirname(env_file), "access.log")
        # The server is shared by the whole ctest run: an account of our own.
        self.user = f"e2e-sync-{os.getpid()}-{int(time.time() * 1000) % 10**9}"

    def call(self, method, path, body=None, token=None):
        """(status, JSON answer) of one request below /sync (or a full URL)."""
        url = path if path.startswith("http") else self.base + path
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(url, data=data, method=method)
        if data is not None:
            req.add_header("Content-Type", "application/json")
        if token:
            req.add_header("Authorization", "Bearer " + token)
        try:
            with urllib.request.urlopen(req, timeout=30) as resp:
                return resp.status, json.loads(resp.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"null")

    def ok(self, method, path, body=None, token=None):
        status, answer = self.call(method, path, body, token)
        check(200 <= status < 300, f"sync server {method} {path}: {status} {answer}")
        return answer

    def device_token(self):
        """The access token of another device signed in as our account."""
        ticket = self.ok("GET", f"/__authorize?user={self.user}")["ticket"]
        return self.ok("POST", "/auth/exchange", {"ticket": ticket})["access_token"]

    def tokens_seen(self):
        """Every ticket, access and refresh token the server's log shows a client sending."""
        found = set()
        try:
            with open(self.access_log, encoding="utf-8") as f:
                for line in f:
                    found.update(re.findall(r"\b(?:at|rt)-[A-Za-z0-9_-]{20,}", line))
                    if '"/sync/auth/exchange"' not in line:
                        continue
                    try:
                        ticket = json.loads(json.loads(line)["body"])["ticket"]
                    except (ValueError, TypeError, KeyError):
                        continue  # not a ticket exchange (another test's hostile body)
                    if isinstance(ticket, str) and len(ticket) >= 16:
                        found.add(ticket)
        except FileNotFoundError:
            pass
        return found


def b64(text):
    return base64.b64encode(text.encode()).decode()


def asset_text(asset):
    return base64.b64decode(asset["content_b64"]).decode()


def install_browser(home):
    """The HOME's default web browser, which only notes the URLs it gets
    (for http as well: the test server's sign-in page is plain http)."""
    opened = e2e.install_recording_browser(home)
    desktop = os.path.join(home, ".local/share/applications/e2e-browser.desktop")
    with open(desktop, encoding="utf-8") as f:
        text = f.read()
    with open(desktop, "w", encoding="utf-8") as f:
        f.write(text.replace("MimeType=x-scheme-handler/https;", "MimeType=x-scheme-handler/https;x-scheme-handler/http;"))
    with open(os.path.join(home, ".config/mimeapps.list"), "a", encoding="utf-8") as f:
        f.write("x-scheme-handler/http=e2e-browser.desktop\n")
    return opened


def opened_urls(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().split()
    except FileNotFoundError:
        return []


def stored_secret(invoke_binary, key):
    """The credential store's value for `key`, through the program's own command."""
    done = subprocess.run([invoke_binary, "secret_get", json.dumps({"key": key})],
                          capture_output=True, text=True, timeout=60)
    check(done.returncode == 0, f"secret_get: {done.returncode} {done.stdout.strip()} {done.stderr.strip()}")
    return json.loads(done.stdout)


def files_holding(root, secrets):
    """The files below `root` that hold any of `secrets` in UTF-8 or UTF-16
    (local storage's), each with the secrets found in it."""
    needles = [(secret, secret.encode(code)) for secret in secrets for code in ("utf-8", "utf-16-le")]
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            try:
                with open(path, "rb") as f:
                    data = f.read()
            except OSError:
                continue
            held = sorted({secret for secret, needle in needles if needle in data})
            if held:
                found[os.path.relpath(path, root)] = held
    return found


# Answers once the page has drawn a frame after the last change.
PAINTED = """
const done = arguments[0];
requestAnimationFrame(() => requestAnimationFrame(() => done(true)));
"""


def resize(page, width, height):
    """The window at that size, the page laid out for it (the mobile layout at
    a width of at most 980 or a side of at most 760) and drawn."""
    driver, base = page.driver, page.base
    driver.request("POST", base + "/window/rect", {"width": width, "height": height})
    wait_until(lambda: (lambda r: (r["width"], r["height"]) == (width, height))(
        driver.request("GET", base + "/window/rect")), f"the window at {width}x{height}", timeout=UI_TIMEOUT)
    mobile = width <= 980 or min(width, height) <= 760
    wait_until(lambda: page.session.sync(
        "return [window.innerWidth, window.innerHeight, document.documentElement.classList.contains("
        "'mobile-shell-active'), !!document.querySelector('.mobile-shell, nav.navbar')]") ==
        [width, height, mobile, True], f"the page laid out at {width}x{height}", timeout=UI_TIMEOUT, interval=0.2)
    page.session.run_async(PAINTED)
    return mobile


def screenshots(page, name, settle):
    """The page at both sizes, then back at the first; settle(page, mobile)
    waits until the view shows what it should at that size."""
    for width, height in SIZES:
        mobile = resize(page, width, height)
        settle(page, mobile)
        page.session.run_async(PAINTED)
        # Nothing may stick out sideways at either size.
        overflow = page.session.sync(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        check(overflow[0] <= overflow[1], f"{name} at {width}x{height} is wider than the window: {overflow}")
        page.screenshot(f"{name}-{width}x{height}")
    settle(page, resize(page, *SIZES[0]))


def sign_in(page, server, opened):
    """The sign-in with the browser and the pasted ticket; answers the ticket."""
    page.click('nav.navbar button[aria-label="设置"]')
    page.click("aside.sidebar .side-item:nth-child(1)")
    page.find(ACCOUNT_SECTION)
    check(not page.session.sync("return !!document.querySelector('[data-testid=\"account-card\"]')"),
          "a fresh HOME starts signed in")
    page.click(f"{ACCOUNT_SECTION} .settings-actions .btn-primary")
    urls = wait_until(lambda: opened_urls(opened), "the sign-in page to open in the browser", timeout=UI_TIMEOUT)
    check(len(urls) == 1 and urls[0].startswith(server.base + "/__authorize?state="), f"the browser got {urls}")
    page.find('[data-testid="manual-ticket"]')
    page.screenshot("account-awaiting-ticket")

    # The person signs in in the browser as their own account; the page
    # shows the ticket, which they copy.
    ticket = server.ok("GET", urls[0] + "&user=" + server.user)["ticket"]
    page.type_into('[data-testid="manual-ticket"]', ticket)
    page.click(f"{ACCOUNT_SECTION} .ticket-row .btn-primary")
    card = wait_until(lambda: page.text('[data-testid="account-card"]'), "the signed-in account", timeout=UI_TIMEOUT,
                      interval=0.2)
    display = server.user[:1].upper() + server.user[1:]
    check(display in card and f"{server.user}@example.test" in card and "来源 · fixture" in card,
          f"account card: {card!r}")
    check(not page.text(f"{ACCOUNT_SECTION} .sync-error"), f"error shown: {page.text(ACCOUNT_SECTION + ' .sync-error')}")
    check(page.session.sync("return !!document.querySelector('[data-testid=\"manual-ticket\"]')") is False,
          "the ticket field stays after the sign-in")
    return ticket, card


def check_credential_store(server, invoke_binary, home, card):
    """The refresh token: in the keyring and good, nowhere in the HOME's files."""
    refresh = stored_secret(invoke_binary, REFRESH_KEY)
    check(isinstance(refresh, str) and refresh.startswith("rt-"), f"the keyring holds {refresh!r}")
    answer = server.ok("POST", "/auth/refresh", {"refresh_token": refresh})
    status, listing = server.call("GET", "/v1/personal-assets?since=0", token=answer["access_token"])
    check(status == 200, f"the stored refresh token's access: {status} {listing}")

    # Local storage holds the account (not its token); it reaches the disk a
    # little later, which also shows this search can see local storage.
    sub = re.search(r"sub · (\S+)", card).group(1)
    kept = wait_until(lambda: [p for p in files_holding(home, [sub]) if not p.endswith("desktop.log")],
                      "the account in the HOME's local storage", timeout=UI_TIMEOUT, interval=0.5)
    print(f"the account is kept in {kept}", file=sys.stderr)
    leaked = files_holding(home, [refresh])
    check(not leaked, f"the refresh token is in {leaked}")
    return refresh


def seed(server):
    """Another device of the account puts the assets on the server."""
    token = server.device_token()
    for item_id, body in SKILLS_SEEDED.items():
        server.ok("PUT", f"/v1/personal-assets/skill/{item_id}", {"content_b64": b64(body)}, token)
    for item_id, manifest in TOOLS_SEEDED.items():
        server.ok("PUT", f"/v1/personal-assets/tool/{item_id}",
                  {"content_b64": b64(json.dumps(manifest, ensure_ascii=False, indent=2)), "manifest_json": manifest},
                  token)
    return token


def rows(page, column):
    return page.session.sync(
        "return [...document.querySelectorAll(arguments[0] + ' .ts-row .ts-row-text > .mono')].map(e => e.innerText)",
        column)


def row_button(page, column, item_id, label):
    """The css of a row's button, the row found by its id."""
    index = wait_until(lambda: 1 + page.session.sync(
        "return [...document.querySelectorAll(arguments[0] + ' .ts-column-body > .ts-row')]"
        ".findIndex(r => r.querySelector('.ts-row-text > .mono').innerText.trim() === arguments[1]);",
        column, item_id), f"the row {item_id} in {column}", timeout=UI_TIMEOUT, interval=0.2) - 1
    return f'{column} .ts-column-body > .ts-row:nth-child({index + 1}) button[aria-label="{label}"]'


def settle_team_space(page, mobile):
    """The view after a change of layout. The mobile layout has no team-space
    page and shows the home page instead; back in the desktop frame the view
    is new, pulls once by itself and lists the library again."""
    if mobile:
        page.find('.mobile-page[data-page="home"]')
        return
    wait_until(lambda: status(page) == "已是最新" and page.session.sync(
        "return !document.querySelector(arguments[0]).disabled", PULL_BUTTON) and
        rows(page, SKILLS) == sorted(SKILLS_SEEDED), f"the team-space view to settle (status {status(page)!r})",
        timeout=UI_TIMEOUT, interval=0.2)


def status(page):
    return page.text('[data-testid="ts-status"]') or ""


def pull(page, want):
    page.click(PULL_BUTTON)
    # The click shows "正在同步…" first; the button is busy until the pull ends.
    wait_until(lambda: status(page) == want and page.session.sync(
        "return !document.querySelector(arguments[0]).disabled", PULL_BUTTON),
        f"the pull's status {want!r} (now {status(page)!r})", timeout=UI_TIMEOUT, interval=0.2)


def check_pull(page, server, home):
    library = os.path.join(home, e2e.APP_DATA, "team-space")
    page.click('nav.navbar button[aria-label="团队空间"]')
    # Opening the view pulls once by itself: nothing there yet.
    wait_until(lambda: status(page) == "已是最新", f"the first pull (status {status(page)!r})", timeout=UI_TIMEOUT,
               interval=0.2)
    wait_until(lambda: "还没有技能" in (page.text(SKILLS) or ""), "the empty skill list", timeout=UI_TIMEOUT)

    seed(server)
    pull(page, f"下拉 {len(SKILLS_SEEDED) + len(TOOLS_SEEDED)} 条")
    wait_until(lambda: rows(page, SKILLS) == sorted(SKILLS_SEEDED) and rows(page, TOOLS) == sorted(TOOLS_SEEDED),
               f"the pulled rows (skills {rows(page, SKILLS)}, tools {rows(page, TOOLS)})", timeout=UI_TIMEOUT,
               interval=0.2)
    for item_id, body in SKILLS_SEEDED.items():
        with open(os.path.join(library, "skills", item_id, "SKILL.md"), encoding="utf-8") as f:
            got = f.read()
        check(got == body, f"skill {item_id} on disk: {got!r}")
    for item_id, manifest in TOOLS_SEEDED.items():
        with open(os.path.join(library, "tools", item_id + ".json"), encoding="utf-8") as f:
            got = json.load(f)
        check(got == manifest, f"tool {item_id} on disk: {got!r}")
    check(sorted(os.listdir(os.path.join(library, "skills"))) == sorted(SKILLS_SEEDED),
          f"skills on disk: {os.listdir(os.path.join(library, 'skills'))}")
    summary = page.text(SKILLS)
    check("Notes on the rig" in summary and "---" in summary, f"skill summaries: {summary!r}")
    check("在仓库里查找文字" in page.text(TOOLS), f"tool summary: {page.text(TOOLS)!r}")
    # The cursor moved past what came: nothing new the second time.
    pull(page, "已是最新")
    return library


def check_push(page, server, library):
    """An edit and a delete made in the view reach the server."""
    token = server.device_token()
    before = server.ok("GET", f"/v1/personal-assets/skill/{EDITED_SKILL}", token=token)

    page.click(row_button(page, SKILLS, EDITED_SKILL, "编辑"))
    page.find(".ts-modal textarea")
    type_lines(page, ".ts-modal textarea", EDITED_BODY)
    page.screenshot("team-space-editor")
    page.click(".ts-modal .ts-modal-actions .btn-primary")
    wait_until(lambda: not page.session.sync("return !!document.querySelector('.ts-modal')"),
               "the editor to close", timeout=UI_TIMEOUT, interval=0.2)
    check(not page.text(".ts-warning"), f"warning after the edit: {page.text('.ts-warning')!r}")
    after = wait_until(lambda: (lambda a: a if a["rev"] > before["rev"] else None)(
        server.ok("GET", f"/v1/personal-assets/skill/{EDITED_SKILL}", token=token)),
        "the edit on the server", timeout=UI_TIMEOUT, interval=0.25)
    check(asset_text(after) == EDITED_BODY, f"the server holds {asset_text(after)!r}")
    with open(os.path.join(library, "skills", EDITED_SKILL, "SKILL.md"), encoding="utf-8") as f:
        check(f.read() == EDITED_BODY, "the edit is not on disk")

    # The delete asks with the page's confirm dialog first: cancelled, nothing
    # happens; accepted, the tool goes.
    tool_id = sorted(TOOLS_SEEDED)[0]
    for answer in ("dismiss", "accept"):
        page.click(row_button(page, TOOLS, tool_id, "删除"))
        prompt = wait_until(lambda: alert_text(page), "the delete's confirm dialog", timeout=UI_TIMEOUT,
                            interval=0.2)
        check(prompt == f"删除工具 {tool_id}？（进入回收站，可还原）", f"confirm text: {prompt!r}")
        page.driver.request("POST", f"{page.base}/alert/{answer}", {})
        if answer == "dismiss":
            page.session.run_async(PAINTED)
            check(rows(page, TOOLS) == [tool_id], f"tools after a cancelled delete: {rows(page, TOOLS)}")
            check(server.call("GET", f"/v1/personal-assets/tool/{tool_id}", token=token)[0] == 200,
                  "a cancelled delete reached the server")
    wait_until(lambda: server.call("GET", f"/v1/personal-assets/tool/{tool_id}", token=token)[0] == 404,
               "the delete on the server", timeout=UI_TIMEOUT, interval=0.25)
    wait_until(lambda: rows(page, TOOLS) == [] and tool_id in (page.text(TRASH) or ""),
               "the tool in the trash column", timeout=UI_TIMEOUT, interval=0.2)
    check(not os.path.exists(os.path.join(library, "tools", tool_id + ".json")), "the deleted tool's file stays")
    trashed = os.listdir(os.path.join(library, "trash", "tools"))
    check(len(trashed) == 1 and tool_id in trashed[0], f"local trash: {trashed}")
    changes = server.ok("GET", "/v1/personal-assets?since=0", token=token)["items"]
    deleted = [c for c in changes if c["item_id"] == tool_id]
    check(len(deleted) == 1 and deleted[0]["deleted_at"], f"the server's change list: {changes}")


def type_lines(page, css, text):
    """Replaces a text area's text as a person types it: a line break is the Enter key."""
    lines = text.split("\n")
    page.type_into(css, lines[0])
    rest = "".join(ENTER + line for line in lines[1:])
    page.driver.request("POST", f"{page.base}/element/{page.find(css)}/value", {"text": rest})
    wait_until(lambda: page.session.sync("return document.querySelector(arguments[0]).value", css) == text,
               f"{css!r} to hold {text!r}", timeout=UI_TIMEOUT, interval=0.2)


def alert_text(page):
    try:
        return page.driver.request("GET", page.base + "/alert/text")
    except Failure:
        return None


def sign_out(page, invoke_binary):
    page.click('nav.navbar button[aria-label="设置"]')
    page.click("aside.sidebar .side-item:nth-child(1)")
    page.click(f"{ACCOUNT_SECTION} .btn-danger")
    wait_until(lambda: page.session.sync("return !document.querySelector('[data-testid=\"account-card\"]')"),
               "the signed-out section", timeout=UI_TIMEOUT, interval=0.2)
    wait_until(lambda: stored_secret(invoke_binary, REFRESH_KEY) is None, "the refresh token to leave the keyring",
               timeout=UI_TIMEOUT, interval=0.5)


def run(driver, binary, invoke_binary, home, server, shots):
    opened = install_browser(home)
    session = e2e.Session(driver, binary, [])
    page = Page(session, shots)
    with driving(page, driver):
        rect = driver.request("GET", f"/session/{session.id}/window/rect")
        check((rect["width"], rect["height"]) == SIZES[0], f"main window opened at {rect}")
        wait_until(lambda: any(l.startswith("frontend react-mounted: ") for l in log_lines(home)),
                   "the front end to mount", timeout=UI_TIMEOUT)
        ticket, card = sign_in(page, server, opened)
        screenshots(page, "account", lambda p, mobile: p.find('[data-testid="account-card"]'))
        refresh = check_credential_store(server, invoke_binary, home, card)
        library = check_pull(page, server, home)
        screenshots(page, "team-space", settle_team_space)
        check_push(page, server, library)
        page.screenshot("team-space-after-push")
        sign_out(page, invoke_binary)

    # Once the program has ended and written all it will.
    secrets = server.tokens_seen() | {ticket, refresh}
    lines = log_lines(home)
    check(any("/auth/exchange" in l for l in lines), f"desktop.log lacks the exchange: {lines}")
    leaked = [l for l in lines if any(s in l for s in secrets)]
    check(not leaked, f"desktop.log holds a token: {leaked}")
    # Neither the refresh token nor any access token the server saw is kept
    # in a file of the HOME (the keyring's file holds the former encrypted).
    leaked = files_holding(home, secrets)
    check(not leaked, f"tokens in the HOME's files: {leaked}")


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    if not os.environ.get("ORVANE_SYNC_SERVER_ENV"):
        print("FAIL: no ORVANE_SYNC_SERVER_ENV: run through ctest (fixture sync_server)", file=sys.stderr)
        return 1
    if os.environ.get(e2e.INSIDE) != "1":
        return e2e.reexec_inside_session("orvane-e2e-sync-home-", __file__)
    binary, invoke_binary = (os.path.abspath(a) for a in sys.argv[1:3])
    home = os.environ["HOME"]
    shots = os.environ.get("ORVANE_E2E_SCREENSHOT_DIR")
    if shots:
        os.makedirs(shots, exist_ok=True)
    driver = None
    try:
        server = SyncServer()
        # What the program launched by WebKitWebDriver inherits.
        os.environ["ORVANE_DEV_SYNC_SERVER"] = server.host_port
        # Bound before it starts, so that a driver that never answers is stopped too.
        driver = e2e.WebDriver.__new__(e2e.WebDriver)
        driver.__init__()
        run(driver, binary, invoke_binary, home, server, shots)
    except (Failure, OSError, subprocess.SubprocessError, KeyError, ValueError) as e:
        print("FAIL:", e, file=sys.stderr)
        for line in log_lines(home):
            print("  desktop.log:", line, file=sys.stderr)
        return 1
    finally:
        if driver is not None and hasattr(driver, "process"):
            for step in (lambda: launch.stop_below(driver.process.pid), driver.stop):
                try:
                    step()
                except (Failure, OSError, subprocess.SubprocessError) as e:
                    print("cleanup step failed:", e, file=sys.stderr)
    print("e2e sync test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
