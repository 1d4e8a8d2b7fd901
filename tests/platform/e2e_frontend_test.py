#!/usr/bin/env python3
"""The front end in the real program, used as a person uses it.

    e2e_frontend_test.py PATH/TO/orvane-dev

Needs the private test sshd (ORVANE_SSHD_ENV) and the fixture service
packages (ORVANE_SERVICE_PACKAGES); ctest's fixtures provide both. Runs like
e2e_launch_test.py (virtual X server, private D-Bus session with an unlocked
keyring, throw-away HOME, a release server and a remote install root of its
own) and drives the main window's page with clicks and typing only:

- on the SSH view, "新增连接" makes a profile; its form gets the rig's host,
  port, user and password, a remote install root and two free ports;
- "连接并启动" deploys the fixture service: the three status steps end
  "done", the profile's output log holds the connect's progress lines in
  order, and the remote window (the one labelled "remote-" + the sanitised
  profile id, titled after the profile) shows the service's page;
- on the workbench, the console's "SSH 终端" tab connects a terminal to the
  rig; a command typed into it prints its answer in the terminal.

Screenshots of the main window go to $ORVANE_E2E_SCREENSHOT_DIR when set.
Whatever happens, the program, WebKitWebDriver, the release server and the
service the launch started are stopped, and the remote folder is removed.
"""
import contextlib
import os
import re
import sys

sys.dont_write_bytecode = True  # the shared helpers below are imported from the source tree
import e2e_window_test as e2e  # noqa: E402
import e2e_launch_test as launch  # noqa: E402

from e2e_window_test import Failure, check, log_lines, wait_until  # noqa: E402

DEPLOY_TIMEOUT = 300.0
UI_TIMEOUT = 60.0
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
CTRL, ENTER = "\ue009", "\ue007"
PROFILE_NAME = "e2e rig"
COMMAND = "echo e2e-$((6*7))"
ANSWER = "e2e-42"
CONNECT_START = "开始连接到远端（使用现有服务）..."
TERMINAL_CONNECTED = "SSH 终端已连接"


def sanitize_label_part(text):
    return re.sub(r"[^A-Za-z0-9_-]", "-", text)


class Page:
    """The main window's page through WebDriver's element commands."""

    def __init__(self, session, shots):
        self.session = session
        self.driver = session.driver
        self.base = f"/session/{session.id}"
        self.shots = shots
        self.shot_count = 0

    def find(self, css, timeout=UI_TIMEOUT):
        """The first element matching `css`, once there is one."""
        def found():
            try:
                got = self.driver.request("POST", self.base + "/elements", {"using": "css selector", "value": css})
            except Failure:
                return None
            return got[0][ELEMENT] if got else None
        return wait_until(found, f"an element {css!r}", timeout=timeout, interval=0.2)

    def click(self, css, timeout=UI_TIMEOUT):
        """Clicks `css` once it is there and enabled (a busy page may take a while)."""
        wait_until(lambda: self.session.sync(
            "const e = document.querySelector(arguments[0]); return !!e && !e.disabled;", css),
            f"{css!r} to be enabled", timeout=timeout, interval=0.2)
        self.driver.request("POST", f"{self.base}/element/{self.find(css)}/click", {})

    def type_into(self, css, text):
        """Replaces a field's text the way a person does: select all, then type."""
        element = self.find(css)
        self.driver.request("POST", f"{self.base}/element/{element}/click", {})
        self.driver.request("POST", f"{self.base}/element/{element}/value", {"text": CTRL + "a"})
        self.driver.request("POST", f"{self.base}/element/{element}/value", {"text": str(text)})
        wait_until(lambda: self.session.sync("return document.querySelector(arguments[0]).value", css) == str(text),
                   f"{css!r} to hold {text!r}", timeout=UI_TIMEOUT, interval=0.2)

    def keys(self, text):
        """Types into whatever has the keyboard (the terminal's hidden input)."""
        actions = []
        for ch in text:
            actions += [{"type": "keyDown", "value": ch}, {"type": "keyUp", "value": ch}]
        self.driver.request("POST", self.base + "/actions",
                            {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
        self.driver.request("DELETE", self.base + "/actions")

    def text(self, css):
        return self.session.sync("const e = document.querySelector(arguments[0]); return e ? e.innerText : null;", css)

    def screenshot(self, name):
        if not self.shots:
            return
        self.shot_count += 1
        path = os.path.join(self.shots, f"{self.shot_count:02d}-{name}.png")
        self.session.screenshot(path)
        print(f"screenshot {path}", file=sys.stderr)


def open_ssh_view(page):
    page.click('nav.navbar button[aria-label="SSH"]')
    page.find('[data-testid="ssh-connect"]')


def create_profile(page, rig):
    """A new profile filled in through its form; answers its id."""
    # The program always keeps at least one profile: the list is drawn once a
    # row is there (the view's code loads on first use, later on a slow run).
    before = wait_until(lambda: page.session.sync(
        "return [...document.querySelectorAll('[data-testid^=\"profile-row-\"]')].map(e => e.dataset.testid)"),
        "the profile list", timeout=UI_TIMEOUT, interval=0.2)
    page.click('button[aria-label="新增连接"]')
    rows = wait_until(lambda: [r for r in page.session.sync(
        "return [...document.querySelectorAll('[data-testid^=\"profile-row-\"]')].map(e => e.dataset.testid)")
        if r not in before], "the new profile's row", timeout=UI_TIMEOUT, interval=0.2)
    check(len(rows) == 1, f"new rows: {rows}")
    profile_id = rows[0][len("profile-row-"):]
    check(page.session.sync("return document.querySelector(arguments[0]).classList.contains('active')",
                            f'[data-testid="{rows[0]}"]'), "the new profile is not the active one")

    remote_port, local_port = e2e.free_port(), e2e.free_port()
    fields = [
        ("name", PROFILE_NAME),
        ("host", rig.env["SSHD_HOST"]),
        ("port", rig.env["SSHD_PORT"]),
        ("username", rig.env["SSH_TEST_USER"]),
        ("password", rig.env["SSH_TEST_PASSWORD"]),
        ("installRoot", "~/" + os.path.basename(rig.dir)),
        ("remotePort", remote_port),
        ("localPort", local_port),
    ]
    for key, value in fields:
        page.type_into(f"#field-{key}", value)
    wait_until(lambda: (page.text(".ssh-view .card-title") or "") == PROFILE_NAME, "the profile's new name",
               timeout=UI_TIMEOUT, interval=0.2)
    return profile_id, local_port


STATUS_STATES = "return [...document.querySelectorAll('[data-testid=\"status-steps\"] li')].map(e => e.dataset.state)"


def connect(page, home):
    """Presses connect and follows the status steps until all are done."""
    seen = set()
    page.click('[data-testid="ssh-connect"]')

    def finished():
        states = page.session.sync(STATUS_STATES)
        seen.update(states)
        error = page.text('[data-testid="profile-error"]')
        if error:
            raise Failure(f"connect failed: {error} (steps {states})")
        return states == ["done"] * 3
    wait_until(finished, "the connect's three status steps to be done", timeout=DEPLOY_TIMEOUT, interval=0.25)
    print(f"status step states seen: {sorted(seen)}", file=sys.stderr)
    wait_until(lambda: (page.text(".topbar-status") or "").startswith("已连接 "), "the top bar's status",
               timeout=UI_TIMEOUT, interval=0.2)


def check_profile_log(page, local_port):
    """The workbench's output log of the profile: the connect's lines in order."""
    page.click('nav.navbar button[aria-label="会话"]')
    page.click(".console-tabs .console-tab:nth-child(1)")
    lines = wait_until(lambda: (page.text('[data-testid="console-lines"]') or "").splitlines(),
                       "the profile's output log", timeout=UI_TIMEOUT, interval=0.2)
    e2e.expect_in_order(lines, [CONNECT_START, "连接 SSH...", f"已连接：http://127.0.0.1:{local_port}/"])
    check(any(re.search(r" 完成，用时 \d+ms$", line) for line in lines), f"no step line in the log: {lines}")
    return lines


def check_remote_window(page, main, local_port):
    """The remote window on the service's page; answers its handle."""
    driver, base = page.driver, page.base
    handles = wait_until(lambda: [h for h in driver.request("GET", base + "/window/handles") if h != main],
                         "the remote window", timeout=UI_TIMEOUT)
    check(len(handles) == 1, f"windows besides the main one: {handles}")
    check(f"Orvane Dev - {PROFILE_NAME}" in e2e.x_window_titles(), f"window titles: {e2e.x_window_titles()}")
    driver.request("POST", base + "/window", {"handle": handles[0]})
    try:
        service = f"http://127.0.0.1:{local_port}/"
        wait_until(lambda: driver.request("GET", base + "/url").startswith(service),
                   "the service's address in the remote window", timeout=UI_TIMEOUT)
        wait_until(lambda: page.session.sync("return document.readyState") == "complete",
                   "the service's page to load", timeout=UI_TIMEOUT)
        title = page.session.sync("return document.title")
        text = page.session.sync("return document.body.innerText")
        check(title == "Orvane Dev fixture 1.0.0" and "fixture service" in text, f"remote page: {title!r} {text!r}")
    finally:
        driver.request("POST", base + "/window", {"handle": main})
    return handles[0]


def check_terminal(page):
    """The console's SSH terminal: connect, type a command, read its answer."""
    page.click(".console-tabs .console-tab:nth-child(2)")
    page.find('[data-testid="terminal-panel"]')
    page.click(".terminal-toolbar .btn-primary")
    wait_until(lambda: page.text('[data-testid="terminal-label"]') == TERMINAL_CONNECTED,
               "the terminal to connect", timeout=UI_TIMEOUT * 2, interval=0.25)
    # A click into the terminal gives it the keyboard, as it does for a person.
    page.click(".xterm-screen")
    wait_until(lambda: page.session.sync(
        "return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')"),
        "the terminal to take the keyboard", timeout=UI_TIMEOUT, interval=0.2)
    page.keys(COMMAND + ENTER)

    def answered():
        rows = (page.text(".xterm-rows") or "").splitlines()
        return ANSWER in (r.strip() for r in rows) and rows
    rows = wait_until(answered, f"{ANSWER!r} in the terminal", timeout=UI_TIMEOUT, interval=0.25)
    check(any(COMMAND in r for r in rows), f"the typed command is not echoed: {rows}")


def check_window_label(page, remote, profile_id, home):
    """The remote window's label, as it names itself when it hands back to the manager."""
    driver, base = page.driver, page.base
    main = driver.request("GET", base + "/window")
    driver.request("POST", base + "/window", {"handle": remote})
    page.session.sync("setTimeout(() => window.__ORVANE__.invoke('return_to_manager', {}), 200);")
    wait_until(lambda: driver.request("GET", base + "/window/handles") == [main], "the remote window to close",
               timeout=UI_TIMEOUT)
    driver.request("POST", base + "/window", {"handle": main})
    label = "remote-" + sanitize_label_part(profile_id)
    wait_until(lambda: any(l == f"command return_to_manager label=- current={label}" for l in log_lines(home)),
               f"the remote window's label {label}", timeout=UI_TIMEOUT)


def run(driver, binary, home, rig, shots):
    session = e2e.Session(driver, binary, [])
    page = Page(session, shots)
    with driving(page, driver):
        main = driver.request("GET", f"/session/{session.id}/window")
        rect = driver.request("GET", f"/session/{session.id}/window/rect")
        check((rect["width"], rect["height"]) == (1280, 860), f"main window opened at {rect}")
        wait_until(lambda: any(l.startswith("frontend react-mounted: ") for l in log_lines(home)),
                   "the front end to mount", timeout=UI_TIMEOUT)
        page.screenshot("start")
        open_ssh_view(page)
        profile_id, local_port = create_profile(page, rig)
        page.screenshot("profile")
        connect(page, home)
        page.screenshot("connected")
        remote = check_remote_window(page, main, local_port)
        check_profile_log(page, local_port)
        page.screenshot("output-log")
        check_terminal(page)
        page.screenshot("terminal")
        page.click(".terminal-toolbar .btn:not(.btn-primary)")
        # The page's own word once the stop answers, or the native side's once its shell ends.
        wait_until(lambda: page.text('[data-testid="terminal-label"]') in ("已断开", "SSH 终端已断开"),
                   "the terminal to disconnect", timeout=UI_TIMEOUT, interval=0.25)
        check_window_label(page, remote, profile_id, home)


@contextlib.contextmanager
def driving(page, driver):
    """The body's steps on the page: a failure takes a screenshot first, and
    the program is closed whatever happens."""
    try:
        yield
    except Failure:
        try:
            page.screenshot("failure")
        except (Failure, OSError):
            pass
        raise
    finally:
        close_program(page.session, driver)


def close_program(session, driver):
    """Closes the main window and waits for the program to end; a failure to is only reported."""
    try:
        session.close()
        wait_until(lambda: not launch.descendants(driver.process.pid), "the program to end", timeout=30)
    except Failure as e:
        print("closing the program:", e, file=sys.stderr)


def run_against_rig_account(doc, file, name, run):
    """A test's main: `run(driver, binary, home, rig, shots)` inside the rig, which
    must have its password account; `shots` is the screenshot folder or None."""
    def check_rig(rig):
        check(rig.env.get("SSH_TEST_PASSWORD"), "the rig has no password account (its sshd must run as root)")

    def run_with_shots(driver, binary, home, rig):
        shots = os.environ.get("ORVANE_E2E_SCREENSHOT_DIR")
        if shots:
            os.makedirs(shots, exist_ok=True)
        run(driver, binary, home, rig, shots)

    return launch.run_in_rig(doc, file, name, run_with_shots, check_rig)


def main():
    return run_against_rig_account(__doc__, __file__, "frontend", run)

if __name__ == "__main__":
    sys.exit(main())
