#!/usr/bin/env python3
"""How long `cat` of a large file takes to reach the end of its output in
the SSH terminal, beside `ssh -tt` on the same private sshd. Prints figures;
asserts nothing. Run through bench/terminal_output_bench.sh, which starts the
sshd and builds what is needed.

    terminal_output_bench.py ORVANE-DEV ORVANE-DEV-INVOKE MEGABYTES

Three ways to the end marker after `cat FILE`:
- `ssh -tt`, its output thrown away: what the link and the server give;
- orvane-dev-invoke: the terminal's thread and events, no page;
- the program's window: the same, through the page into the terminal widget
  until the marker is painted (Xvfb, WebKitWebDriver), the page answering a
  script now and then meanwhile.
"""
import base64
import json
import os
import select
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "platform"))
sys.dont_write_bytecode = True
import e2e_window_test as e2e  # noqa: E402
import e2e_launch_test as launch  # noqa: E402
from e2e_frontend_test import ENTER, Page, check_terminal, close_program, create_profile, open_ssh_view  # noqa: E402
from e2e_window_test import wait_until  # noqa: E402

MARKER = "end-$((6*7))"
SEEN = b"end-42"


def make_file(rig, megabytes):
    """A text file of 79-byte lines on the rig's account, about `megabytes` MB."""
    path = f"{rig.dir}/bench-{megabytes}mb.txt"
    rig.run(f"yes '{'x' * 78}' | head -n {megabytes * 1000 * 1000 // 79} > '{path}'", timeout=300)
    return path


def time_ssh_tt(rig, path):
    ssh = ["ssh", "-tt", "-F", "/dev/null", "-i", rig.key, "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
           "-o", "UserKnownHostsFile=" + rig.env["SSHD_KNOWN_HOSTS"], "-o", "GlobalKnownHostsFile=/dev/null",
           "-p", rig.env["SSHD_PORT"], f"{rig.env['SSH_TEST_USER']}@{rig.env['SSHD_HOST']}",
           f"cat '{path}'; echo {MARKER}"]
    start = time.monotonic()
    with subprocess.Popen(ssh, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as p:
        tail = b""
        while True:
            chunk = p.stdout.read1(1 << 20)
            if not chunk:
                break
            seen = tail + chunk
            if SEEN in seen:
                break
            tail = seen[-64:]
        elapsed = time.monotonic() - start
        p.kill()
    return elapsed


def time_headless(invoke, rig, path, home):
    cfg = {"host": rig.env["SSHD_HOST"], "port": int(rig.env["SSHD_PORT"]), "username": rig.env["SSH_TEST_USER"],
           "privateKey": rig.key, "installRoot": "~/x", "remotePort": 1, "localPort": 1}
    env = dict(os.environ, HOME=home)
    p = subprocess.Popen([invoke, "--stdin"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, env=env)

    def send(cmd, args):
        p.stdin.write((json.dumps({"cmd": cmd, "args": args}) + "\n").encode())
        p.stdin.flush()

    send("start_ssh_terminal", {"req": {"id": "bench", "cfg": cfg}})
    buffered = b""
    started = None
    tail = b""
    while True:
        ready, _, _ = select.select([p.stderr], [], [], 120)
        if not ready:
            raise SystemExit("orvane-dev-invoke: no output within 120 s")
        chunk = os.read(p.stderr.fileno(), 1 << 20)
        if not chunk:
            raise SystemExit("orvane-dev-invoke ended early")
        buffered += chunk
        *lines, buffered = buffered.split(b"\n")
        for line in lines:
            if not line.startswith(b"event "):
                continue
            name, payload = line[6:].split(b" ", 1)
            data = json.loads(payload)
            if name == b"ssh-terminal-status" and data["status"] == "connected" and started is None:
                started = time.monotonic()
                send("write_ssh_terminal", {"id": "bench", "data": base64.b64encode(
                    f"cat '{path}'; echo {MARKER}\n".encode()).decode()})
            elif name == b"ssh-terminal-output" and started is not None:
                # The marker may come with the prompt after it, in one event.
                seen = tail + base64.b64decode(data["data"])
                tail = seen[-64:]
                if SEEN in seen:
                    elapsed = time.monotonic() - started
                    p.stdin.close()
                    p.wait(timeout=30)
                    return elapsed


def time_window(driver, binary, home, rig, path):
    session = e2e.Session(driver, binary, [])
    page = Page(session, None)
    try:
        wait_until(lambda: any(l.startswith("frontend react-mounted: ") for l in e2e.log_lines(home)),
                   "the front end to mount", timeout=60)
        open_ssh_view(page)
        create_profile(page, rig)
        page.click('nav.navbar button[aria-label="会话"]')
        check_terminal(page)
        start = time.monotonic()
        slowest = 0.0
        page.keys(f"cat '{path}'; echo {MARKER}" + ENTER)

        def painted():
            nonlocal slowest
            asked = time.monotonic()
            page.session.sync("return 1")
            slowest = max(slowest, time.monotonic() - asked)
            rows = [r.strip() for r in (page.text(".xterm-rows") or "").splitlines()]
            return "end-42" in rows
        wait_until(painted, "the marker to be painted", timeout=1800, interval=0.2)
        return time.monotonic() - start, slowest
    finally:
        close_program(session, driver)


def main():
    binary, invoke, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if os.environ.get(e2e.INSIDE) != "1":
        home = os.path.join(os.environ.get("TMPDIR", "/tmp"), f"orvane-bench-terminal-{os.getpid()}")
        os.makedirs(home)
        try:
            return e2e.reexec_inside_session(home, __file__)
        finally:
            subprocess.run(["rm", "-rf", home])
    home = os.environ["HOME"]
    scratch = os.path.join(home, "scratch")
    os.makedirs(scratch)
    rig = launch.Rig(scratch)
    driver = None
    try:
        path = make_file(rig, megabytes)
        ssh_tt = time_ssh_tt(rig, path)
        print(f"ssh -tt:            {ssh_tt:7.2f} s  {megabytes / ssh_tt:7.1f} MB/s")
        headless = time_headless(invoke, rig, path, home)
        print(f"orvane-dev-invoke:  {headless:7.2f} s  {megabytes / headless:7.1f} MB/s  "
              f"{headless / ssh_tt:5.1f} x ssh -tt")
        driver = e2e.WebDriver()
        window, slowest = time_window(driver, binary, home, rig, path)
        print(f"window (painted):   {window:7.2f} s  {megabytes / window:7.1f} MB/s  "
              f"{window / ssh_tt:5.1f} x ssh -tt; slowest answer to a script meanwhile {slowest:.2f} s")
    finally:
        if driver is not None:
            launch.stop_below(driver.process.pid)
            driver.stop()
        rig.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
