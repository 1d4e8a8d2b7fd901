#!/usr/bin/env python3
"""The launch road in real windows, driven by WebKitWebDriver.

    e2e_launch_test.py PATH/TO/orvane-dev

Needs the private test sshd (ORVANE_SSHD_ENV) and the fixture service
packages (ORVANE_SERVICE_PACKAGES); ctest's fixtures provide both. Runs, like
e2e_window_test.py, under a virtual X server and a private D-Bus session with
an unlocked keyring, with a throw-away HOME whose XDG download folder does
not exist yet. It starts a release server of its own on those packages and
uses a remote install root of its own on the sshd's account. From the main
window's page, through window.__ORVANE__ only, it checks:

- connect_and_launch deploys the fixture service on the sshd and leaves a
  tunnel; open_remote_window on the answer's embedUrl opens a "remote-" window
  that shows the service's page;
- downloads the service's page starts itself land in the download folder
  under the name the answer or the page gives, with the bytes the service
  serves: a navigation to a file served as an attachment, the same file again
  through a link with "download" (a new name, nothing overwritten), a link
  whose "download" names the file, and a blob the page makes;
- desktop_download_url, called by the remote page, lands there too (the
  file's name, or the one asked for), and a URL that is not a file download
  of the service is refused;
- a download whose connection ends before the announced length fails and
  leaves no file; so does one still stalled when the program ends;
- nothing but the finished files is left in the folder (no temporary or
  placeholder files), and the desktop token reaches no desktop.log line.

Whatever happens, the program, WebKitWebDriver, the release server and the
service the launch started are stopped, and the remote folder is removed.
"""
import http.server
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.parse
import urllib.request

sys.dont_write_bytecode = True  # the shared helpers below are imported from the source tree
import e2e_window_test as e2e  # noqa: E402

from e2e_window_test import Failure, check, log_lines, wait_until  # noqa: E402
from e2e_xdisplay import XDisplay, top_windows  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RELEASE_SERVER = os.path.join(HERE, "..", "fixtures", "release_server", "release_server.py")
NOT_ALLOWED = "桌面端只允许下载 Orvane Dev 文件接口"
FILE_PATH = "/api/orvane/fs/file"
DEPLOY_TIMEOUT = 300.0


def read_env_file(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


class Rig:
    """The private test sshd's account, reached with the system's ssh client,
    and a remote folder of this test's own (removed by close)."""

    def __init__(self, scratch):
        self.env = read_env_file(os.environ["ORVANE_SSHD_ENV"])
        # ssh refuses a private key that others may read; the rig's are 0644.
        self.key = os.path.join(scratch, "rig-key")
        shutil.copyfile(self.env["SSH_KEY_ED25519"], self.key)
        os.chmod(self.key, 0o600)
        self.dir = None
        self.dir = self.run('mktemp -d "$HOME/orvane-e2e-launch.XXXXXX"').strip()
        check(self.dir.startswith("/"), f"remote folder: {self.dir!r}")

    def run(self, command, timeout=60):
        ssh = ["ssh", "-F", "/dev/null", "-i", self.key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
               "-o", "UserKnownHostsFile=" + self.env["SSHD_KNOWN_HOSTS"], "-o", "GlobalKnownHostsFile=/dev/null",
               "-o", "StrictHostKeyChecking=yes", "-p", self.env["SSHD_PORT"],
               f"{self.env['SSH_TEST_USER']}@{self.env['SSHD_HOST']}", command]
        done = subprocess.run(ssh, capture_output=True, text=True, timeout=timeout)
        check(done.returncode == 0, f"remote {command!r}: {done.returncode} {done.stderr.strip()}")
        return done.stdout

    def config(self, remote_port, local_port):
        """The RemoteConfig of a launch into this folder, as the front end sends it."""
        return {
            "host": self.env["SSHD_HOST"], "port": int(self.env["SSHD_PORT"]),
            "username": self.env["SSH_TEST_USER"], "privateKey": self.env["SSH_KEY_ED25519"],
            "installRoot": "~/" + os.path.basename(self.dir),
            "remotePort": remote_port, "localPort": local_port,
        }

    def service_log(self):
        try:
            return self.run(f"tail -n 30 '{self.dir}/logs/service.log' 2>/dev/null || true")
        except (Failure, OSError, subprocess.SubprocessError) as e:
            return f"(no service log: {e})"

    def close(self):
        if not self.dir:
            return
        q = "'" + self.dir + "'"
        self.run(f'f={q}/run/service.pid; [ -f "$f" ] && kill $(cat "$f") 2>/dev/null; sleep 0.2; rm -rf {q}')
        self.dir = None


class ReleaseServer:
    """tests/fixtures/release_server on the fixture service packages."""

    def __init__(self, scratch):
        self.state = os.path.join(scratch, "release-server")
        os.makedirs(self.state)
        env = dict(os.environ, ORVANE_RELEASE_SERVER_PARENT=str(os.getpid()))
        with open(os.path.join(self.state, "stderr"), "wb") as errors:
            self.process = subprocess.Popen(
                [sys.executable, RELEASE_SERVER, "--root", os.environ["ORVANE_SERVICE_PACKAGES"], "--state", self.state],
                env=env, stdout=subprocess.DEVNULL, stderr=errors)
        port = wait_until(self._port, "the release server to listen", timeout=60)
        self.host_port = f"127.0.0.1:{port}"

    def _port(self):
        check(self.process.poll() is None, f"the release server ended with {self.process.returncode}")
        try:
            with open(os.path.join(self.state, "port"), encoding="utf-8") as f:
                return f.read().strip()
        except FileNotFoundError:
            return None

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def descendants(pid):
    """Every process below `pid`, children first."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The name in parentheses may hold spaces; the parent's id follows the state.
        parents[int(entry)] = int(stat.rsplit(")", 1)[1].split()[1])
    found, todo = [], [pid]
    while todo:
        parent = todo.pop()
        children = [p for p, pp in parents.items() if pp == parent]
        found += children
        todo += children
    return found


def stop_below(pid):
    """Ends what WebKitWebDriver started that is still there (the program, when closing it failed)."""
    left = descendants(pid)
    e2e.signal_each(left, signal.SIGTERM)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{p}") for p in left):
        time.sleep(0.1)
    e2e.signal_each(descendants(pid), signal.SIGKILL)


# Starts a call and keeps its answer in window.__e2eCalls[key]; the test polls
# for it, so a long call holds no WebDriver request open, and no answer can
# be taken for another call's.
START_CALL = """
const [cmd, args, key] = arguments;
window.__e2eCalls = window.__e2eCalls || {};
window.__e2eCalls[key] = null;
window.__ORVANE__.invoke(cmd, args).then(v => { window.__e2eCalls[key] = {ok: v === undefined ? null : v}; },
                                         e => { window.__e2eCalls[key] = {error: e}; });
return 'started';
"""


def call(session, cmd, args, timeout=60.0):
    key = f"{cmd}-{time.monotonic_ns()}"
    check(session.sync(START_CALL, cmd, args, key) == "started", f"{cmd} did not start")
    return wait_until(lambda: session.sync("return (window.__e2eCalls || {})[arguments[0]]", key),
                      f"the answer to {cmd}", timeout=timeout, interval=0.25)


def fetch(url):
    with urllib.request.urlopen(url, timeout=60) as resp:
        return resp.read()


# The ways the service's page saves files itself.
NAVIGATE = """
const [href] = arguments;
setTimeout(() => { window.location.href = href; }, 0);
return 'sent';
"""
CLICK_DOWNLOAD = """
const [href, name] = arguments;
const link = document.createElement('a');
link.href = href;
link.download = name;
document.body.appendChild(link);
link.click();
link.remove();
return 'sent';
"""
SAVE_BLOB = """
const [text, name] = arguments;
const link = document.createElement('a');
link.href = URL.createObjectURL(new Blob([text], {type: 'application/json'}));
link.download = name;
document.body.appendChild(link);
link.click();
link.remove();
return 'sent';
"""


class BrokenFiles(http.server.BaseHTTPRequestHandler):
    """Attachments that never arrive whole: /cut ends the connection half-way,
    /stall sends half and then nothing until the test ends."""

    SIZE = 200_000
    release = threading.Event()

    def do_GET(self):
        name = self.path.strip("/")
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Disposition", f'attachment; filename="{name}.bin"')
        self.send_header("Content-Length", str(self.SIZE))
        self.end_headers()
        self.wfile.write(b"x" * (self.SIZE // 2))
        self.wfile.flush()
        if name == "stall":
            self.release.wait(timeout=120)
        self.close_connection = True

    def log_message(self, *args):
        pass


class BrokenServer:
    def __init__(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BrokenFiles)
        self.server.daemon_threads = True
        self.thread = threading.Thread(target=self.server.serve_forever, name="broken-files")
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.server.server_address[1]}"

    def stop(self):
        BrokenFiles.release.set()
        self.server.shutdown()
        self.thread.join(timeout=10)
        self.server.server_close()


class Downloads:
    """The download folder and what has been seen to finish there."""

    FINISHED = "remote download finished "

    def __init__(self, home):
        self.home = home
        self.dir = os.path.join(home, "Downloads e2e")
        os.makedirs(os.path.join(home, ".config"), exist_ok=True)
        with open(os.path.join(home, ".config", "user-dirs.dirs"), "w") as f:
            f.write('XDG_DOWNLOAD_DIR="$HOME/Downloads e2e"\n')
        self.expected = {}  # name -> bytes

    def finished_lines(self):
        return [line for line in log_lines(self.home) if line.startswith(self.FINISHED)]

    def expect_webview(self, session, start, args, name, content, what):
        """Starts a download in the page and waits for the webview to finish it."""
        before = len(self.finished_lines())
        check(session.sync(start, *args) == "sent", f"{what} did not start")
        lines = wait_until(lambda: self.finished_lines()[before:], f"{what} to finish", timeout=90)
        path = os.path.join(self.dir, name)
        check(len(lines) == 1 and lines[0].endswith(f" path={path} success=true"), f"{what}: {lines}")
        self.expect_file(name, content, what)

    def expect_failed(self, session, start, args, name, what):
        """Starts a download that breaks off: it ends unsuccessfully and leaves no file."""
        before = len(self.finished_lines())
        check(session.sync(start, *args) == "sent", f"{what} did not start")
        lines = wait_until(lambda: self.finished_lines()[before:], f"{what} to end", timeout=90)
        path = os.path.join(self.dir, name)
        check(len(lines) == 1 and lines[0].endswith(f" path={path} success=false"), f"{what}: {lines}")
        self.expect_only_finished_files(what)

    def expect_file(self, name, content, what):
        self.expected[name] = content
        with open(os.path.join(self.dir, name), "rb") as f:
            got = f.read()
        check(got == content, f"{what}: {name} holds {len(got)} bytes {got[:60]!r}, wanted {len(content)} bytes")
        self.expect_only_finished_files(what)

    def expect_only_finished_files(self, what):
        names = sorted(os.listdir(self.dir))
        check(names == sorted(self.expected), f"after {what} the download folder holds {names}")


def check_downloads(session, home, base, token, broken):
    """In the remote window: its page's own downloads, then desktop_download_url."""
    downloads = Downloads(home)
    check(not os.path.exists(downloads.dir), "the download folder exists before the first download")

    def file_url(path):
        return base + FILE_PATH + "?" + urllib.parse.urlencode({"path": path, "desktop_token": token})

    report = fetch(file_url("/srv/report.txt"))
    check(report.startswith(b"fixture file /srv/report.txt\n"), f"the service's file: {report[:60]!r}")
    version = fetch(base + "/version")

    downloads.expect_webview(session, NAVIGATE, [file_url("/srv/report.txt")], "report.txt", report,
                             "a navigation to an attachment")
    # The same name again: the first file stays as it is.
    downloads.expect_webview(session, CLICK_DOWNLOAD, [file_url("/srv/report.txt"), ""], "report-1.txt", report,
                             "a download link to the same file")
    downloads.expect_webview(session, CLICK_DOWNLOAD, [base + "/version", "notes e2e.txt"], "notes e2e.txt",
                             version, "a download link that names the file")
    downloads.expect_failed(session, NAVIGATE, [broken.base + "/cut"], "cut.bin", "a download cut half-way")
    exported = json.dumps({"exported": "by the page", "token": None}).encode()
    downloads.expect_webview(session, SAVE_BLOB, [exported.decode(), "export.json"], "export.json", exported,
                             "a blob the page saves")

    # desktop_download_url, as the service's page calls it.
    cases = [
        ({"url": file_url("/srv/report.txt")}, "report-2.txt", report),
        ({"url": file_url("/srv/data.bin"), "filename": "chosen: name.bin", "downloadId": "e2e-7"},
         "chosen_ name.bin", fetch(file_url("/srv/data.bin"))),
    ]
    for args, name, content in cases:
        answer = call(session, "desktop_download_url", args)
        path = os.path.join(downloads.dir, name)
        check(answer == {"ok": {"path": path, "bytes": len(content)}}, f"desktop_download_url {args}: {answer}")
        downloads.expect_file(name, content, f"desktop_download_url {args}")
    answer = call(session, "desktop_download_url", {"url": base + "/version?desktop_token=" + token})
    check(answer == {"error": NOT_ALLOWED}, f"desktop_download_url of a page: {answer}")
    downloads.expect_only_finished_files("a refused desktop_download_url")

    check(not any(token in line for line in log_lines(home)), "the desktop token reached desktop.log")
    e2e.expect_in_order(log_lines(home), [
        "remote download requested url=" + base + FILE_PATH + "?path=%2Fsrv%2Freport.txt&desktop_token=%3Credacted%3E",
        "remote download destination override " + os.path.join(downloads.dir, "report.txt"),
        "desktop_download_url done id=e2e-7 bytes="])
    return downloads


def launch_and_open(session, rig, home):
    """connect_and_launch against the rig, then the remote window on its page; returns the answer."""
    cfg = rig.config(e2e.free_port(), e2e.free_port())
    answer = call(session, "connect_and_launch", {"cfg": cfg, "forceRedeploy": False}, timeout=DEPLOY_TIMEOUT)
    check("ok" in answer, f"connect_and_launch: {answer}")
    launched = answer["ok"]
    base = f"http://127.0.0.1:{cfg['localPort']}"
    check(launched["url"] == base + "/", f"connect_and_launch url: {launched}")
    check(launched["embedUrl"].startswith(base + "/?desktop_token="), f"connect_and_launch embedUrl: {launched}")
    check(fetch(base + "/version") == b"1.0.0", "the tunnel reaches another service")

    request = {"req": {"url": launched["embedUrl"], "label": "remote-e2e-rig", "title": "Orvane Dev - rig"}}
    answer = call(session, "open_remote_window", request)
    if answer != {"ok": None}:
        # The command is idempotent by label; a loaded machine gets one more try.
        print(f"note: open_remote_window answered {answer}; asking again")
        answer = call(session, "open_remote_window", request)
    check(answer == {"ok": None}, f"open_remote_window: {answer}")
    return launched, base


def switch_to_remote(session, main, embed_url):
    driver = session.driver
    handles = wait_until(lambda: [h for h in driver.request("GET", f"/session/{session.id}/window/handles")
                                  if h != main], "the remote window", timeout=60)
    check(len(handles) == 1, f"windows besides the main one: {handles}")
    driver.request("POST", f"/session/{session.id}/window", {"handle": handles[0]})
    wait_until(lambda: driver.request("GET", f"/session/{session.id}/url").startswith(
        embed_url + "&_orvane_desktop_reload="), "the service's address in the remote window", timeout=60)
    wait_until(lambda: session.sync("return document.readyState") == "complete", "the service's page to load",
               timeout=60)
    title = session.sync("return document.title")
    text = session.sync("return document.body.innerText")
    check(title == "Orvane Dev fixture 1.0.0" and "fixture service" in text, f"remote page: {title!r} {text!r}")


def run(driver, binary, home, rig):
    broken = BrokenServer()
    session = e2e.Session(driver, binary, [])
    try:
        main = driver.request("GET", f"/session/{session.id}/window")
        wait_until(lambda: any(l.startswith("frontend ready: ") for l in log_lines(home)), "the ready line",
                   timeout=60)
        launched, base = launch_and_open(session, rig, home)
        switch_to_remote(session, main, launched["embedUrl"])
        token = urllib.parse.parse_qs(urllib.parse.urlsplit(launched["embedUrl"]).query)["desktop_token"][0]
        downloads = check_downloads(session, home, base, token, broken)

        # The program ends while a download is stalled half-way: no file of
        # that name may stay behind, as if the download were complete.
        stalled = os.path.join(downloads.dir, "stall.bin")
        check(session.sync(NAVIGATE, broken.base + "/stall") == "sent", "the stalled download did not start")
        wait_until(lambda: "remote download destination override " + stalled in log_lines(home),
                   "the stalled download's destination", timeout=90)
        driver.request("POST", f"/session/{session.id}/window", {"handle": main})
    finally:
        try:
            # The user closes the windows and the program ends by itself,
            # before the driver's session goes: the driver kills a program
            # still running then, which no program can clean up after.
            xdisplay = XDisplay()
            try:
                for window in top_windows():
                    xdisplay.close_window(window)
            finally:
                xdisplay.close()
            wait_until(lambda: not descendants(driver.process.pid), "the program to end", timeout=30)
            session.close()
        finally:
            broken.stop()
    downloads.expect_only_finished_files("the end of the program during a download")


def run_in_rig(doc, script, name, run_test, check_rig=None):
    """The frame of an e2e test that deploys to the test sshd: re-runs
    `script` inside its own session and HOME, starts the rig, the release
    server and the driver, calls run_test(driver, binary, home, rig) (after
    check_rig(rig), if given) and stops them all again. The exit status."""
    if len(sys.argv) != 2:
        print(doc, file=sys.stderr)
        return 2
    for variable in ("ORVANE_SSHD_ENV", "ORVANE_SERVICE_PACKAGES"):
        if not os.environ.get(variable):
            print(f"FAIL: no {variable}: run through ctest (fixtures sshd and service_packages)", file=sys.stderr)
            return 1
    if os.environ.get(e2e.INSIDE) != "1":
        return e2e.reexec_inside_session(f"orvane-e2e-{name}-home-", script)
    binary = os.path.abspath(sys.argv[1])
    home = os.environ["HOME"]
    scratch = os.path.join(home, "e2e-scratch")
    os.makedirs(scratch)
    release = rig = driver = None
    try:
        rig = Rig(scratch)
        if check_rig is not None:
            check_rig(rig)
        release = ReleaseServer(scratch)
        # What the program launched by WebKitWebDriver inherits.
        os.environ["ORVANE_DEV_RELEASE_SERVER"] = release.host_port
        os.environ.pop("ORVANE_DEV_DEV_RELEASE_PACKAGE", None)
        # Bound before it starts, so that a driver that never answers is stopped too.
        driver = e2e.WebDriver.__new__(e2e.WebDriver)
        driver.__init__()
        run_test(driver, binary, home, rig)
    except (Failure, OSError, subprocess.SubprocessError) as e:
        print("FAIL:", e, file=sys.stderr)
        for line in log_lines(home):
            print("  desktop.log:", line, file=sys.stderr)
        if rig is not None and rig.dir:
            print("  service log:", rig.service_log(), file=sys.stderr)
        return 1
    finally:
        steps = []
        if driver is not None and hasattr(driver, "process"):
            steps += [lambda: stop_below(driver.process.pid), driver.stop]
        if release is not None:
            steps.append(release.stop)
        if rig is not None:
            steps.append(rig.close)
        for step in steps:
            try:
                step()
            except (Failure, OSError, subprocess.SubprocessError) as e:
                print("cleanup step failed:", e, file=sys.stderr)
    print(f"e2e {name} test passed")
    return 0


def main():
    return run_in_rig(__doc__, __file__, "launch", run)

if __name__ == "__main__":
    sys.exit(main())
