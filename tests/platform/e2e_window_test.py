#!/usr/bin/env python3
"""The real program in real windows, driven by WebKitWebDriver.

    e2e_window_test.py PATH/TO/orvane-dev

Runs under a virtual X server and a private D-Bus session with an unlocked
keyring (the script re-runs itself inside them), with a throw-away HOME. It
only uses what the window framework injects into every page
(window.__ORVANE__), never the front end's own code, and checks:

- desktop.log gains "app starting", "setup app_data=...", the cold-start
  deep-link line with the ticket redacted, and "frontend ready: ..." in order;
- a bridge call answers, a refused call gets "Command ensure_tunnel not
  allowed by ACL", an allowed name without a handler "... not found";
- a call nested deeper than 512 levels gets "JSON nested deeper than 512
  levels" and the next call answers;
- sub-frames and the page's own world cannot reach the native handler;
- the cold-start deep link reaches the page, and a second start of the
  program hands its deep link to the running one, whose listener gets it;
- page errors and unhandled rejections reach desktop.log;
- link clicks: a new-window https link goes to the desktop's default
  handler (a recording handler installed in the throw-away HOME); middle
  button, Alt, other schemes and plain links stay with the webview;
- the main window cannot be made smaller than 920 x 640;
- the main window showing a remote page may call nothing, not even while
  that page starts a navigation back to the program's own page;
- open_remote_window, called from the main window, opens a second window
  on a local HTTP page with the reload pair, the title and the sizes asked
  for; its page may call exactly the remote window's commands; a second
  call with the same label moves that window (title kept), and
  return_to_manager closes it from inside;
- the file browser's folder and file dialogs, answered in their location
  field and cancelled with Escape (keys through the X server), give their
  answers to the page, and the program writes no Gtk-CRITICAL to its
  standard error (the driver's, which the programs it starts inherit);
- local storage survives a restart of the program;
- a restart in place (plugin:process|restart, as after an update) leaves
  the new program no zombie of the earlier one's WebKit processes;
- SIGINT and SIGHUP, like SIGTERM (e2e_remote_fs_test.py), close the windows
  of a program started from a shell, which then ends by that signal; the
  WebKit processes it starts have none of the three blocked or ignored;
- none of the program's WebKit processes outlives it by more than a few
  seconds: after those signals, after SIGTERM while the program starts (its
  WebKit processes up, its page maybe not; the shutdown then finds all its
  work ended in time), and after SIGTERM or the page's exit
  (plugin:process|exit) while the page runs a script that never ends; what
  that page wrote to local storage just before is there at the next start.

A screenshot of the main window goes to $ORVANE_E2E_SCREENSHOT when set.
Only the standard library is used; WebDriver speaks HTTP on loopback.
"""
import base64
import http.server
import threading
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

sys.dont_write_bytecode = True  # helpers are imported from the source tree
if __name__ == "__main__":
    # The helper modules import this one by name: one module, one Failure.
    sys.modules.setdefault("e2e_window_test", sys.modules["__main__"])

# Ports handed to other processes (the driver, the remote service, a tunnel)
# come from below the ephemeral range; the other scripts use e2e.free_port.
from free_port import free_port  # noqa: E402,F401

INSIDE = "ORVANE_E2E_INSIDE"
APP_ID = "com.kelvasori.orvanedev"
APP_DATA = ".local/share/" + APP_ID


def reexec_inside_session(home_prefix, script=__file__):
    """Xvfb + D-Bus session + unlocked keyring under a new HOME named after
    `home_prefix`, then `script` again; the HOME goes once it has ended."""
    home = tempfile.mkdtemp(prefix=home_prefix)
    try:
        return reexec_in_home(home, script)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def reexec_in_home(home, script):
    inner = (
        'eval "$(echo e2e-keyring | gnome-keyring-daemon --unlock --components=secrets)"; '
        'export GNOME_KEYRING_CONTROL; exec "$0" "$@"'
    )
    env = {k: v for k, v in os.environ.items()
           if k not in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ORVANE_DEV_AUTOMATION",
                        "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                        # WebDriver's screenshot never completes without compositing.
                        "WEBKIT_DISABLE_COMPOSITING_MODE")}
    env.update({INSIDE: "1", "HOME": home})
    # The program must reach no server but the test's own: unless the test
    # names one, the release and sync servers are a loopback port nobody
    # listens on (the defaults are names that would be looked up outside).
    for setting in ("ORVANE_DEV_RELEASE_SERVER", "ORVANE_DEV_SYNC_SERVER"):
        env.setdefault(setting, "127.0.0.1:9")
    # -noreset: an X server resets when its last client leaves, and a program
    # that connects meanwhile cannot open the display (3 starts in 300 when
    # tried); between two runs of the program nothing else holds it.
    cmd = ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1400x1000x24 -noreset",
           "sh", "-c", inner, sys.executable, os.path.abspath(script)] + sys.argv[1:]
    # Every process of the session carries this mark: what the session's bus
    # started for the program (the accessibility bus, the keyring) may outlive
    # the wrappers, and is ended once the test is done.
    mark = f"{SESSION_MARK}={os.getpid()}-{time.monotonic_ns()}"
    env[SESSION_MARK] = mark.split("=", 1)[1]
    # The session's output reaches ours through a pipe that only this process
    # reads, and only until the session has ended: a process left behind that
    # still holds it must not keep the test's own output open (CTest waits
    # for that until its time-out, long after the test has passed).
    session = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    relay_until_ended(session)
    end_marked_processes(mark.encode())
    return session.returncode


SESSION_MARK = "ORVANE_E2E_SESSION"


def relay_until_ended(process):
    """Copies `process`'s output to ours until it has ended and nothing more
    comes for half a second; then lets the pipe go."""
    out = process.stdout
    os.set_blocking(out.fileno(), False)
    quiet_since = None
    while True:
        ready, _, _ = select.select([out], [], [], 0.2)
        data = os.read(out.fileno(), 65536) if ready else b""
        if data:
            sys.stdout.buffer.write(data)
            sys.stdout.buffer.flush()
            quiet_since = None
            continue
        if ready:  # end of file: nobody holds the pipe any more
            process.wait()
            break
        if process.poll() is not None:
            quiet_since = quiet_since or time.monotonic()
            if time.monotonic() - quiet_since > 0.5:
                break
    out.close()


def marked_processes(mark):
    """{pid: name} of the running processes (not this one, no zombie) whose
    environment holds `mark` (NAME=value, bytes)."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        stat = process_stat(int(entry))
        if stat and stat[1] != "Z":
            found[int(entry)] = stat[0]
    return found


def signal_each(pids, sig):
    """`sig` to each of `pids` that is still there."""
    for pid in pids:
        try:
            os.kill(pid, sig)
        except OSError:
            pass


def end_marked_processes(mark):
    """SIGKILL to every process whose environment holds `mark` (NAME=value)."""
    signal_each(marked_processes(mark), signal.SIGKILL)


def stop_signals_as_from_a_shell():
    """For Popen's preexec_fn: SIGINT, SIGHUP and SIGTERM as a shell leaves
    them to what it starts, not ignored though whoever started the test
    ignores them."""
    for sig in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, what, timeout=30.0, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for " + what)
        time.sleep(interval)


class WebDriver:
    def __init__(self, stderr_path=None):
        """`stderr_path`: a file for the standard error of the driver and of
        the programs it starts, which inherit it."""
        self.port = free_port()
        errors = open(stderr_path, "ab") if stderr_path else subprocess.DEVNULL
        try:
            self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"],
                                            stdout=subprocess.DEVNULL, stderr=errors)
        finally:
            if stderr_path:
                errors.close()
        wait_until(self._up, "WebKitWebDriver to listen", timeout=20)

    def _up(self):
        try:
            self.request("GET", "/status")
            return True
        except (OSError, Failure):
            return False

    # A new session starts the program and waits for its window, which takes
    # a loaded machine well over a minute; the bound only keeps a driver that
    # never answers from holding the test until CTest's own time-out.
    def request(self, method, path, body=None, timeout=180):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read())["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read()).get("value", {})
            raise Failure(f"WebDriver {method} {path}: {value.get('error')}: {value.get('message')}")
        except (TimeoutError, urllib.error.URLError) as e:
            if not isinstance(getattr(e, "reason", e), TimeoutError):
                raise
            raise Failure(f"WebDriver {method} {path}: no answer within {timeout} s") from e

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class Session:
    def __init__(self, driver, binary, args):
        self.driver = driver
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": ["--automation"] + args}}}}
        self.id = driver.request("POST", "/session", caps)["sessionId"]
        self.lost = False
        driver.request("POST", f"/session/{self.id}/timeouts", {"script": 20000})

    def sync(self, script, *args):
        return self.driver.request("POST", f"/session/{self.id}/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.driver.request("POST", f"/session/{self.id}/execute/async",
                                   {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        return self.run_async(
            "const [cmd, args, done] = arguments;"
            "window.__ORVANE__.invoke(cmd, args).then(v => done({ok: v}), e => done({error: e}));",
            cmd, args if args is not None else {})

    def screenshot(self, path):
        png = self.driver.request("GET", f"/session/{self.id}/screenshot")
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))

    def close(self):
        # A program replaced by a restart is no longer the driver's: there is
        # nothing to close, and a request about it may get no answer at all.
        if self.lost:
            return
        # Closing the last window ends the program the way a user does.
        try:
            self.driver.request("DELETE", f"/session/{self.id}/window")
        except Failure:
            pass
        try:
            self.driver.request("DELETE", f"/session/{self.id}")
        except Failure:
            pass


def stderr_path(home):
    """Where the driver and the programs it starts write their standard error."""
    return os.path.join(home, "program-stderr")


def log_lines(home):
    try:
        with open(os.path.join(home, APP_DATA, "desktop.log"), encoding="utf-8") as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f if " " in line]
    except FileNotFoundError:
        return []


def stored_on_disk(home, text):
    """True when a file of the web view's store holds `text`, as UTF-8 or as
    the UTF-16 that WebKit keeps local storage values in."""
    needles = (text.encode("utf-8"), text.encode("utf-16-le"))
    for root, _, files in os.walk(os.path.join(home, APP_DATA, "webview")):
        for name in files:
            try:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
            except OSError:
                continue
            if any(n in data for n in needles):
                return True
    return False


def expect_in_order(lines, prefixes):
    at = 0
    for prefix in prefixes:
        while at < len(lines) and not lines[at].startswith(prefix):
            at += 1
        check(at < len(lines), f"desktop.log lacks {prefix!r} (in order) in {lines}")
        at += 1


def program_pids(binary, home):
    """The processes of the program of this test (its HOME is `home`): other
    tests run the same binary at the same time."""
    pattern = re.escape(binary) + "( .*)?"
    out = subprocess.run(["pgrep", "-f", "-x", pattern], capture_output=True, text=True).stdout
    pids = []
    for pid in out.split():
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if b"HOME=" + os.fsencode(home) in f.read().split(b"\0"):
                    pids.append(int(pid))
        except OSError:
            continue
    return pids


def program_running(binary, home):
    return bool(program_pids(binary, home))


def name_on_bus(name):
    """Whether a connection of the session bus owns `name`."""
    out = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                          "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                         capture_output=True, text=True, timeout=30).stdout
    return "boolean true" in out


def wait_for_program_end(binary, home, what):
    """Waits until the program has ended and the session bus has let its
    name go, so that the next start is a program of its own. A process whose command line is gone may still be ending, its
    bus connection open; a start meanwhile finds that name taken, hands its
    command line to a program that no longer answers, and ends with
    "Failed to register" instead of starting."""
    wait_until(lambda: not program_running(binary, home), what, timeout=20)
    wait_until(lambda: not name_on_bus(APP_ID), f"the bus to let go of the program's name after {what}", timeout=20)


def process_stat(pid):
    """(name, state letter, parent id) from /proc/<pid>/stat, or None once the
    process is gone (a zombie is still there, state "Z")."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError:
        return None
    # The name may hold spaces and parentheses: fields count from the last ")".
    name = text[text.index("(") + 1:text.rindex(")")]
    state, parent = text[text.rindex(")") + 2:].split()[:2]
    return name, state, int(parent)


def child_processes(parent):
    """{pid: (name, state)} of the processes whose parent is `parent`."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = process_stat(int(entry))
            if stat and stat[2] == parent:
                children[int(entry)] = stat[:2]
    return children


# Registers a listener and keeps what arrives in window.__e2eEvents.
LISTEN = """
const [name, done] = arguments;
window.__e2eEvents = window.__e2eEvents || {};
window.__e2eEvents[name] = window.__e2eEvents[name] || [];
window.__ORVANE__.listen(name, e => window.__e2eEvents[name].push(e.payload))
  .then(() => done('ok'), e => done('error: ' + e));
"""


def install_recording_browser(home):
    """Makes a script that notes each URL it gets the default https handler."""
    apps = os.path.join(home, ".local/share/applications")
    os.makedirs(apps, exist_ok=True)
    recorder = os.path.join(home, "record-url")
    with open(recorder, "w") as f:
        f.write('#!/bin/sh\nprintf \'%s\\n\' "$1" >> "$HOME/opened-urls"\n')
    os.chmod(recorder, 0o755)
    with open(os.path.join(apps, "e2e-browser.desktop"), "w") as f:
        f.write("[Desktop Entry]\nType=Application\nName=E2E Browser\n"
                f"Exec={recorder} %u\nMimeType=x-scheme-handler/https;\n")
    os.makedirs(os.path.join(home, ".config"), exist_ok=True)
    with open(os.path.join(home, ".config/mimeapps.list"), "w") as f:
        f.write("[Default Applications]\nx-scheme-handler/https=e2e-browser.desktop\n")
    return os.path.join(home, "opened-urls")


# Dispatches a click on a new link and answers whether the opener's handler
# took it (prevented the webview's own handling). A listener added after the
# opener's notes that, then keeps the webview from following the link, so
# the page stays where it is.
CLICK = """
const [attrs, init] = arguments;
const link = document.createElement('a');
Object.assign(link, attrs);
link.textContent = 'link';
document.body.appendChild(link);
let taken = null;
const after = e => { taken = e.defaultPrevented; e.preventDefault(); };
window.addEventListener('click', after);
link.dispatchEvent(new MouseEvent('click', Object.assign({bubbles: true, cancelable: true}, init)));
window.removeEventListener('click', after);
link.remove();
return taken;
"""


def check_page_reports(session, home):
    session.sync("setTimeout(() => { throw new Error('e2e-boom'); }, 0);"
                 "Promise.reject('e2e-reason'); Promise.reject(null);")
    wait_until(lambda: "frontend unhandledrejection: " in log_lines(home), "the rejection lines")
    lines = log_lines(home)
    check(any(l.startswith("frontend error: Error: e2e-boom ") for l in lines), f"error line: {lines}")
    check("frontend unhandledrejection: e2e-reason" in lines, f"rejection line: {lines}")


def check_link_clicks(session, opened):
    cases = [
        ({"href": "https://opened.example/a", "target": "_blank"}, {}, True),
        ({"href": "https://left.example/alt", "target": "_blank"}, {"altKey": True}, False),
        ({"href": "https://left.example/middle", "target": "_blank"}, {"button": 1}, False),
        ({"href": "ftp://left.example/", "target": "_blank"}, {"ctrlKey": True}, False),
        ({"href": "https://left.example/plain"}, {}, False),
    ]
    for attrs, init, taken in cases:
        got = session.sync(CLICK, attrs, init)
        check(got == taken, f"click on {attrs} with {init}: taken={got}")
    wait_until(lambda: os.path.exists(opened), "the default handler to run")
    with open(opened) as f:
        urls = f.read().split()
    check(urls == ["https://opened.example/a"], f"opened by the desktop: {urls}")
    answer = session.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"})
    check(answer == {"error": "Not allowed to open url file:///etc/passwd"}, f"opener scope: {answer}")


def check_minimum_size(session):
    def resize(width, height):
        session.driver.request("POST", f"/session/{session.id}/window/rect", {"width": width, "height": height})
        return session.driver.request("GET", f"/session/{session.id}/window/rect")
    rect = session.driver.request("GET", f"/session/{session.id}/window/rect")
    check((rect["width"], rect["height"]) == (1280, 860), f"main window opened at {rect}")
    rect = resize(1500, 950)
    check((rect["width"], rect["height"]) == (1500, 950), f"main window did not grow: {rect}")
    rect = resize(500, 400)
    check((rect["width"], rect["height"]) == (920, 640), f"main window shrank to {rect}")


class RemotePage(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<!doctype html><title>remote</title><p>remote page</p>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def check_remote_page_in_main_window(session):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RemotePage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        url = f"http://127.0.0.1:{server.server_address[1]}/page"
        session.driver.request("POST", f"/session/{session.id}/url", {"url": url})
        answer = session.invoke("write_desktop_log", {"kind": "e2e", "message": "from a remote page"})
        check(answer == {"error": "Command write_desktop_log not allowed by ACL"}, f"remote page: {answer}")
        # The webview names the coming page as soon as a navigation starts;
        # the call still carries the rights of the page that made it.
        answer = session.run_async(
            "const done = arguments[0];"
            "window.location.href = 'orvane://localhost/index.html';"
            "window.__ORVANE__.invoke('desktop_log_file', {}).then(v => done({ok: v}), e => done({error: e}));")
        check(answer == {"error": "Command desktop_log_file not allowed by ACL"}, f"leaving page: {answer}")
    finally:
        server.shutdown()
    session.driver.request("POST", f"/session/{session.id}/url", {"url": "orvane://localhost/index.html"})


def x_window_titles():
    """The names of the X server's top-level windows (no window manager runs)."""
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    return re.findall(r'^\s+0x[0-9a-f]+ "(.*)":', out, re.M)


def check_remote_window(session):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), RemotePage)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    driver = session.driver
    main = driver.request("GET", f"/session/{session.id}/window")
    try:
        request = {"req": {
            "url": base + "/first?desktop_token=e2e-token", "label": "remote-e2e", "title": "Orvane Dev - e2e"}}
        answer = session.invoke("open_remote_window", request)
        if answer != {"ok": None}:
            # Under load the driver can hand over the late answer of the call
            # the previous step made while its page was being replaced; the
            # command is idempotent by label, so ask once more.
            print(f"note: open_remote_window answered {answer}; asking again")
            answer = session.invoke("open_remote_window", request)
        check(answer == {"ok": None}, f"open_remote_window: {answer}")
        handles = wait_until(lambda: [h for h in driver.request("GET", f"/session/{session.id}/window/handles")
                                      if h != main], "the remote window")
        check(len(handles) == 1, f"windows besides the main one: {handles}")
        check("Orvane Dev - e2e" in x_window_titles(), f"window titles: {x_window_titles()}")
        driver.request("POST", f"/session/{session.id}/window", {"handle": handles[0]})
        url = wait_until(lambda: re.fullmatch(
            re.escape(base) + r"/first\?desktop_token=e2e-token&_orvane_desktop_reload=\d+",
            driver.request("GET", f"/session/{session.id}/url")), "the remote page's address")
        check(url, "remote page address")
        check(session.sync("return document.title") == "remote", "the remote page is shown")
        rect = driver.request("GET", f"/session/{session.id}/window/rect")
        check((rect["width"], rect["height"]) == (1280, 860), f"remote window opened at {rect}")
        driver.request("POST", f"/session/{session.id}/window/rect", {"width": 500, "height": 400})
        rect = driver.request("GET", f"/session/{session.id}/window/rect")
        check((rect["width"], rect["height"]) == (920, 640), f"remote window shrank to {rect}")

        # The remote window's page: the three commands of its capability, nothing else.
        answer = session.invoke("write_desktop_log", {"kind": "e2e", "message": "from the remote window"})
        check(answer == {"ok": None}, f"write_desktop_log from the remote window: {answer}")
        for command in ("connect_and_launch", "open_remote_window", "plugin:event|listen"):
            answer = session.invoke(command, {})
            check(answer == {"error": f"Command {command} not allowed by ACL"}, f"{command} remotely: {answer}")

        # The same label again, from the manager: the window moves, keeps its title.
        driver.request("POST", f"/session/{session.id}/window", {"handle": main})
        answer = session.invoke("open_remote_window", {"req": {
            "url": base + "/second", "label": "remote-e2e", "title": "another title"}})
        check(answer == {"ok": None}, f"second open_remote_window: {answer}")
        check([h for h in driver.request("GET", f"/session/{session.id}/window/handles") if h != main] == handles,
              "the second open made another window")
        driver.request("POST", f"/session/{session.id}/window", {"handle": handles[0]})
        wait_until(lambda: re.fullmatch(re.escape(base) + r"/second\?_orvane_desktop_reload=\d+",
                                        driver.request("GET", f"/session/{session.id}/url")), "the second address")
        titles = x_window_titles()
        check("Orvane Dev - e2e" in titles and "another title" not in titles, f"window titles: {titles}")

        # From inside, return_to_manager closes the remote window.
        # The call goes out after the script has answered: the window closes
        # under it, and an answer still on its way would be lost with it.
        session.sync("setTimeout(() => window.__ORVANE__.invoke('return_to_manager', {}), 200);")
        wait_until(lambda: driver.request("GET", f"/session/{session.id}/window/handles") == [main],
                   "the remote window to close")
    finally:
        server.shutdown()
        driver.request("POST", f"/session/{session.id}/window", {"handle": main})


# Opens the file dialog and keeps its answer in window.__e2eDialog.
OPEN_FILE_DIALOG = """
window.__e2eDialog = null;
window.__ORVANE__.invoke('plugin:dialog|open', arguments[0])
  .then(v => window.__e2eDialog = {ok: v}, e => window.__e2eDialog = {error: String(e)});
"""


def check_file_dialogs(session, home, stderr_path):
    """The file browser's two file dialogs, closed as a person closes them:
    answered in the location field (Enter) and cancelled (Escape). The
    answers reach the page, and GTK complains of nothing on the way."""
    # Imported here: that module builds on this one.
    from e2e_xdisplay import XDisplay, choose_path_in_dialog, new_dialog, top_windows, wait_closed
    # An empty folder: the location field completes nothing into its path.
    chosen = os.path.join(home, "chosen e2e")
    os.makedirs(chosen)
    picked = os.path.join(chosen, "upload e2e.txt")
    with open(picked, "w") as f:
        f.write("upload\n")
    folder = {"directory": True, "multiple": False, "title": "选择下载到的本地目录"}
    files = {"multiple": True, "title": "选择要上传的本地文件"}
    cases = [(folder, chosen, chosen), (files, picked, [picked]), (folder, None, None), (files, None, None)]
    xdisplay = XDisplay()
    try:
        for options, typed, wanted in cases:
            before = top_windows()
            session.sync(OPEN_FILE_DIALOG, options)
            if typed is None:
                window = new_dialog(xdisplay, before, "the file dialog")
                xdisplay.chord(XDisplay.ESCAPE)
                wait_closed(window, "the file dialog")
            else:
                choose_path_in_dialog(xdisplay, before, typed)
            got = wait_until(lambda: session.sync("return window.__e2eDialog"), "the file dialog's answer")
            check(got == {"ok": wanted}, f"{options['title']} answered {got}, wanted {wanted!r}")
    finally:
        xdisplay.close()
    time.sleep(0.5)  # a late complaint, from the main loop's next turns
    with open(stderr_path, encoding="utf-8", errors="replace") as f:
        critical = [line.strip() for line in f if "Gtk-CRITICAL" in line]
    check(not critical, f"the program's standard error after the file dialogs: {critical}")


def first_run(driver, binary, home):
    opened = install_recording_browser(home)
    app_data = os.path.join(home, APP_DATA)
    session = Session(driver, binary, ["orvane-dev://x?ticket=abc"])
    try:
        # The page may subscribe before this script can; the event then goes
        # to the page's own handlers. Subscribing now still proves that a late
        # subscriber is not handed the same link a second time.
        check(session.run_async(LISTEN, "orvane-dev-deep-link") == "ok", "listen failed")
        wait_until(lambda: any(l.startswith("frontend ready: ") for l in log_lines(home)), "the ready line")
        expect_in_order(log_lines(home), [
            "app starting",
            "setup app_data=" + app_data,
            'deep-link cold_start urls=["orvane-dev://x?ticket=%3Credacted%3E"]',
            "frontend ready: orvane://localhost/index.html",
        ])
        check(not any("ticket=abc" in l for l in log_lines(home)), "the ticket reached desktop.log")

        answer = session.invoke("desktop_log_file")
        check(answer == {"ok": os.path.join(app_data, "desktop.log")}, f"desktop_log_file: {answer}")
        answer = session.invoke("ensure_tunnel", {"localPort": 1})
        check(answer == {"error": "Command ensure_tunnel not allowed by ACL"}, f"ensure_tunnel: {answer}")
        answer = session.invoke("no_such_command")
        check(answer == {"error": "Command no_such_command not allowed by ACL"}, f"unknown: {answer}")
        answer = session.invoke("write_desktop_log", {"kind": "e2e"})
        check("error" in answer and "missing required key message" in answer["error"], f"bad args: {answer}")

        # A call's text that gives a record's field twice is refused, as the
        # text shows it; a parsed object would hold the last one only (here
        # port 1, where nothing listens).
        cfg = ('{"host":"127.0.0.1","port":22,"username":"u","installRoot":"~/o",'
               '"remotePort":3000,"localPort":3001,"port":1}')
        answer = session.run_async(
            "const [text, done] = arguments;"
            "window.addEventListener('orvane-bridge:reply', e => {"
            "  const r = JSON.parse(e.detail); if (r.id === 'twice') done(r); });"
            "window.dispatchEvent(new CustomEvent('orvane-bridge:invoke', {detail: text}));",
            '{"id":"twice","cmd":"probe_remote_server_version","args":{"cfg":' + cfg + '}}')
        check(answer == {"id": "twice", "ok": False, "error": "invalid args `cfg` for command "
                         "`probe_remote_server_version`: duplicate field `port`"}, f"field given twice: {answer}")

        # A call nested past the bound is refused with that error before
        # anything copies it (100,000 levels used to overflow the stack), and
        # the program goes on answering.
        answer = session.run_async(
            "const [text, done] = arguments;"
            "window.addEventListener('orvane-bridge:reply', e => {"
            "  const r = JSON.parse(e.detail); if (r.id === 'deep') done(r); });"
            "window.dispatchEvent(new CustomEvent('orvane-bridge:invoke', {detail: text}));",
            '{"id":"deep","cmd":"load_desktop_config","args":{"x":' + "[" * 100000 + "]" * 100000 + '}}')
        check(answer == {"id": "deep", "ok": False, "error": "JSON nested deeper than 512 levels"},
              f"deep call: {answer}")
        answer = session.invoke("desktop_log_file")
        check(answer == {"ok": os.path.join(app_data, "desktop.log")}, f"after the deep call: {answer}")

        # Only the injected API reaches the native side: not the page's own
        # world directly, and not a sub-frame.
        isolation = session.sync("""
            const frame = document.createElement('iframe');
            frame.srcdoc = '<p>child</p>';
            document.body.appendChild(frame);
            return new Promise(resolve => frame.onload = () => resolve({
              pageHandler: !!(window.webkit && window.webkit.messageHandlers &&
                              window.webkit.messageHandlers.orvane),
              frameApi: typeof frame.contentWindow.__ORVANE__,
            }));""")
        check(isolation == {"pageHandler": False, "frameApi": "undefined"}, f"isolation: {isolation}")

        check_page_reports(session, home)
        check_link_clicks(session, opened)
        check_minimum_size(session)

        # The cold-start link was emitted after 800 ms, before any page could
        # listen; it waited for the page's first subscriber instead of being
        # lost. Whoever subscribed first got it once; nobody gets it twice.
        time.sleep(1.0)
        late = session.sync("return window.__e2eEvents['orvane-dev-deep-link']")
        check(late in ([], [["orvane-dev://x?ticket=abc"]]), f"cold-start event: {late}")
        print(f"cold-start event seen by the test: {late}", file=sys.stderr)
        if late == []:
            # The page subscribed first (which of the two did depends on how
            # fast the page started): it handled the link, exchanging its
            # ticket with the sync server, which only a link or the user's own
            # click does.
            exchanged = wait_until(lambda: [l for l in log_lines(home)
                                            if l.startswith("sync_api_request method=POST ")
                                            and "/sync/auth/exchange " in l],
                                   "the page to exchange the cold-start link's ticket")
            check(len(exchanged) == 1, f"the cold-start ticket exchanged more than once: {exchanged}")

        # A second start hands its link to the running program and ends.
        second = subprocess.run([binary, "orvane-dev://y?ticket=second&state=s"], timeout=30,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(second.returncode == 0, f"second start ended with {second.returncode}")
        got = wait_until(lambda: session.sync("return window.__e2eEvents['orvane-dev-deep-link']")[-1:],
                         "the forwarded deep link")
        check(got == [["orvane-dev://y?ticket=second&state=s"]], f"forwarded deep link: {got}")
        expect_in_order(log_lines(home), [
            'deep-link on_open_url urls=["orvane-dev://y?ticket=%3Credacted%3E&state=s"]'])

        check_remote_page_in_main_window(session)
        check_remote_window(session)
        check_file_dialogs(session, home, stderr_path(home))
        check(not any("e2e-token" in l for l in log_lines(home)), "the desktop token reached desktop.log")
        expect_in_order(log_lines(home), [
            "command open_remote_window http://127.0.0.1:",
            "frontend e2e: from the remote window",
            "command return_to_manager label=- current=remote-e2e"])

        stamp = f"kept-{time.time()}"
        session.sync("localStorage.setItem('e2e-probe', arguments[0]);", stamp)
        shot = os.environ.get("ORVANE_E2E_SCREENSHOT")
        if shot:
            session.screenshot(shot)
        # The storage process writes the item on its own schedule; the next
        # start must find it on disk, so the program closes only once it is.
        wait_until(lambda: stored_on_disk(home, stamp), "the storage process to write the item", timeout=60)
    finally:
        session.close()
    wait_for_program_end(binary, home, "the program to end")
    return stamp


def check_restart_in_place(session, binary, home):
    """plugin:process|restart, as after an update, runs the program again in
    the same process. The earlier program's WebKit processes end with it, and
    the new program reaps them: none stays its zombie. Ends the program."""
    pids = program_pids(binary, home)
    check(len(pids) == 1, f"the program's processes: {pids}")
    pid = pids[0]
    earlier = child_processes(pid)
    check(any(name.startswith("WebKit") for name, _ in earlier.values()), f"children before the restart: {earlier}")
    starts = log_lines(home).count("app starting")
    # The call never answers: the program is replaced first. It goes out
    # after the script has answered; on a loaded machine that answer may
    # still be on its way to the driver when the program is replaced, and
    # then it never comes: the driver's wait for it is not the test's.
    session.lost = True
    try:
        session.driver.request(
            "POST", f"/session/{session.id}/execute/sync",
            {"script": "setTimeout(() => window.__ORVANE__.invoke('plugin:process|restart', {}), 200);", "args": []},
            timeout=20)
    except (Failure, OSError):
        pass
    try:
        wait_until(lambda: log_lines(home).count("app starting") > starts, "the restarted program to start",
                   timeout=120)
        # The new program in the same process, with web processes of its own.
        wait_until(lambda: any(name.startswith("WebKitWebProc") and c not in earlier
                               for c, (name, _) in child_processes(pid).items()),
                   "the restarted program's web process", timeout=120)
        # A child that has just ended is a zombie until the main loop reaps
        # it; one that stays so is what the restart must not leave.
        def left():
            return {c: stat for c, stat in child_processes(pid).items() if c in earlier or stat[1] == "Z"}
        try:
            wait_until(lambda: not left(), "the earlier program's children to end and be reaped", timeout=60)
        except Failure as e:
            raise Failure(f"{e}: children left {left()}")
        check(program_pids(binary, home) == [pid], "the restart ran the program in another process")
    finally:
        # The driver lost the program when it was replaced: it ends here.
        signal_each(program_pids(binary, home), signal.SIGTERM)
    wait_until(lambda: not program_running(binary, home), "the restarted program to end", timeout=20)


def signal_mask_bits(pid, field):
    """The signals in a /proc/<pid>/status mask ("SigBlk", "SigIgn") as a bit set."""
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    raise Failure(f"no {field} for process {pid}")


def check_stop_signal(binary, home, sig):
    """The program started as from a shell, its page up; `sig` makes it note
    the signal, close its windows and end by that signal."""
    # A start while an earlier program still holds the name on the bus would
    # hand its command line over and end.
    wait_for_program_end(binary, home, f"the earlier program to end before the start for {sig.name}")
    stop_bits = sum(1 << (s - 1) for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP))
    ready = lambda: sum(1 for l in log_lines(home) if l.startswith("frontend ready: "))  # noqa: E731
    before = ready()
    # As from an interactive shell, however this test was started: a signal
    # ignored when the program starts stays ignored (nohup).
    if signal.getsignal(sig) == signal.SIG_IGN:
        signal.signal(sig, signal.SIG_DFL)
    with open(stderr_path(home), "ab") as errors:
        program = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=errors)
    try:
        def page_up():
            check(program.poll() is None, f"the program to get {sig.name} ended with {program.returncode} at its start")
            return ready() > before
        wait_until(page_up, f"the page of the program to get {sig.name}", timeout=120)
        webkit = [pid for pid, (name, _) in child_processes(program.pid).items() if name.startswith("WebKit")]
        check(webkit, "the program has no WebKit process")
        for pid in webkit:
            # A web process blocks every signal for moments of its own (8
            # looks in 8,600 during its start caught it so), and one look may
            # be such a moment. A mask it started with stays, so the stop
            # signals must be clear at some look within a few seconds.
            for field in ("SigBlk", "SigIgn"):
                seen = []

                def clear():
                    seen.append(signal_mask_bits(pid, field))
                    return seen[-1] & stop_bits == 0
                try:
                    wait_until(clear, f"WebKit process {pid}'s {field}", timeout=5, interval=0.05)
                except Failure:
                    raise Failure(f"WebKit process {pid} starts with a stop signal in {field} "
                                  f"({process_stat(pid)}, {field} {seen[-1]:#x})") from None
        program.send_signal(sig)
        check_ended_by(program, sig, "the program")
        check(f"closing the windows on {sig.name}" in log_lines(home), f"desktop.log does not note {sig.name}")
        check_web_processes_end(home, f"the program ended by {sig.name}")
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    wait_for_program_end(binary, home, f"the program to end after {sig.name}")


def web_processes(home):
    """WebKit's processes (web, network, GPU) of the programs of this test
    (their HOME is `home`) that still run, whoever their parent is now."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            # Also one whose file an upgrade replaced: "... (deleted)".
            name = os.path.basename(os.readlink(f"/proc/{entry}/exe").removesuffix(" (deleted)"))
            if not (name.startswith("WebKit") and name.endswith("Process")):  # not WebKitWebDriver
                continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                if b"HOME=" + os.fsencode(home) not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        stat = process_stat(int(entry))
        if stat and stat[1] != "Z":
            found.append(int(entry))
    return found


# How long WebKit's processes may outlive the program: a second or two, and
# room for a loaded machine to tear a large process down.
WEB_PROCESS_AFTERLIFE = 3.0


def check_ended_by(process, sig, who, when=""):
    """`process` (`who`), sent `sig` `when`, ends by it within 30 s."""
    try:
        code = process.wait(timeout=30)
    except subprocess.TimeoutExpired:
        raise Failure(f"{who} still runs 30 s after {sig.name}{when}") from None
    check(code == -sig, f"after {sig.name}{when} {who} ended with {code}")


def check_web_processes_end(home, what):
    try:
        wait_until(lambda: not web_processes(home), f"WebKit's processes to end after {what}",
                   timeout=WEB_PROCESS_AFTERLIFE)
    except Failure as e:
        left = {pid: process_stat(pid) for pid in web_processes(home)}
        signal_each(left, signal.SIGKILL)
        raise Failure(f"{e}: still running (name, state, parent): {left}") from None


def check_signal_during_start(binary, home, sig):
    """`sig` while WebKit's processes are starting and the page is not up:
    the program ends by it, and its WebKit processes end with it."""
    wait_for_program_end(binary, home, f"the earlier program to end before the start for {sig.name}")
    if signal.getsignal(sig) == signal.SIG_IGN:
        signal.signal(sig, signal.SIG_DFL)
    ready = lambda: sum(1 for l in log_lines(home) if l.startswith("frontend ready: "))  # noqa: E731
    before = ready()
    with open(stderr_path(home), "ab") as errors:
        program = subprocess.Popen([binary], stdout=subprocess.DEVNULL, stderr=errors)
    try:
        def starting():
            check(program.poll() is None, f"the program ended with {program.returncode} at its start")
            return web_processes(home)
        wait_until(starting, "the program's first WebKit process", timeout=120, interval=0.01)
        program.send_signal(sig)
        page_was_up = ready() > before
        check_ended_by(program, sig, "the program", " during its start")
        check_web_processes_end(home, f"{sig.name} during the program's start")
        # The raising of the window 600 ms after it appears used to wait for
        # a main loop that had ended, and the shutdown waited out its bound.
        check("shutdown: some work did not end in time" not in log_lines(home),
              f"the program's work did not end in time after {sig.name} during its start")
        print(f"{sig.name} during the start: the page was {'up' if page_was_up else 'not up yet'}",
              file=sys.stderr)
    finally:
        if program.poll() is None:
            program.kill()
            program.wait()
    wait_for_program_end(binary, home, f"the program to end after {sig.name} during its start")


# The page's own way out, as the front end's quit does.
EXIT = "plugin:process|exit"
EXIT_CODE = 3


def check_end_with_busy_page(binary, home, sig):
    """`sig`, and then the page's exit, while the page runs a script that
    never ends: the program ends, and its web process, which never turns to
    notice, ends with it. What the page wrote to local storage just before is
    there at the next start."""
    wait_for_program_end(binary, home, "the earlier program to end before the busy page")
    # A driver of its own: the earlier one still counts the session of the
    # program a restart replaced.
    driver = WebDriver(stderr_path(home))
    try:
        stamps = {how: check_busy_page_end(driver, binary, home, how) for how in (sig, EXIT)}
        session = Session(driver, binary, [])
        try:
            for how, stamp in stamps.items():
                kept = session.sync("return localStorage.getItem(arguments[0])",
                                    f"e2e-last-write-{getattr(how, 'name', how)}")
                check(kept == stamp, f"local storage written just before {getattr(how, 'name', how)}: {kept!r}, wanted {stamp!r}")
        finally:
            session.close()
        wait_for_program_end(binary, home, "the program to end after the look at local storage")
    finally:
        driver.stop()


def check_busy_page_end(driver, binary, home, how):
    """Ends the program by `how` (a signal, or EXIT) while its page spins;
    returns what the page wrote to local storage just before."""
    session = Session(driver, binary, [])
    stamp = f"last-{time.time()}"
    label = getattr(how, "name", how)
    try:
        pids = program_pids(binary, home)
        check(len(pids) == 1, f"the program's processes: {pids}")
        # The write goes to WebKit's network process, which commits it to disk
        # on a schedule of its own: the end comes before it has.
        key = f"e2e-last-write-{label}"
        if how == EXIT:
            # The call never answers: the program ends first. It goes out
            # after the script has answered the driver.
            try:
                session.driver.request(
                    "POST", f"/session/{session.id}/execute/sync",
                    {"script": "const [key, stamp, cmd, code] = arguments; setTimeout(() => {"
                               "  localStorage.setItem(key, stamp); window.__ORVANE__.invoke(cmd, {code});"
                               "  for (;;) {} }, 200); return 'spinning';",
                     "args": [key, stamp, EXIT, EXIT_CODE]}, timeout=20)
            except (Failure, OSError):
                pass
            noted = f"closing the windows on the page's exit, status {EXIT_CODE}"
        else:
            session.sync("localStorage.setItem(arguments[0], arguments[1]);"
                         "setTimeout(() => { for (;;) {} }, 0); return 'spinning';", key, stamp)
            os.kill(pids[0], how)
            noted = f"closing the windows on {how.name}"
        # The driver can no longer reach the page; the program is about to end.
        session.lost = True
        wait_until(lambda: not program_running(binary, home), f"the program to end after {label}", timeout=30)
        check_web_processes_end(home, f"{label} with a busy page")
        check(noted in log_lines(home), f"desktop.log does not note {label}")
        check("shutdown: some work did not end in time" not in log_lines(home),
              f"the program's work did not end in time after {label}")
    finally:
        session.close()
        try:
            driver.request("DELETE", f"/session/{session.id}", timeout=20)
        except (Failure, OSError):
            pass
    wait_for_program_end(binary, home, f"the program to end after {label} with a busy page")
    return stamp


def second_run(driver, binary, home, stamp):
    session = Session(driver, binary, [])
    try:
        kept = session.sync("return localStorage.getItem('e2e-probe')")
        check(kept == stamp, f"local storage after restart: {kept!r}, wanted {stamp!r}")
        check_restart_in_place(session, binary, home)
    finally:
        session.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get(INSIDE) != "1":
        return reexec_inside_session("orvane-e2e-home-")
    binary = os.path.abspath(sys.argv[1])
    home = os.environ["HOME"]
    from e2e_xdisplay import write_gtk_settings
    write_gtk_settings(home)  # read by GTK when the program starts
    driver = WebDriver(stderr_path(home))
    try:
        stamp = first_run(driver, binary, home)
        second_run(driver, binary, home, stamp)
        for sig in (signal.SIGINT, signal.SIGHUP):
            check_stop_signal(binary, home, sig)
        check_signal_during_start(binary, home, signal.SIGTERM)
        check_end_with_busy_page(binary, home, signal.SIGTERM)
    except (Failure, OSError) as e:
        print("FAIL:", e, file=sys.stderr)
        for line in log_lines(home):
            print("  desktop.log:", line, file=sys.stderr)
        # What the programs and the driver said last: a program that ended
        # or stalled before its first log line tells it only there.
        try:
            with open(stderr_path(home), encoding="utf-8", errors="replace") as f:
                for line in f.read().splitlines()[-40:]:
                    print("  stderr:", line, file=sys.stderr)
        except OSError:
            pass
        return 1
    finally:
        driver.stop()
    print("e2e window test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
