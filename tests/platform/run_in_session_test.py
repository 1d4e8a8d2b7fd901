#!/usr/bin/env python3
"""scripts/run_in_session.sh, which scripts/run.sh becomes once the program is
built, on a machine without a display or a session bus (as in CI).

    run_in_session_test.py PATH/TO/orvane-dev

- SIGTERM, SIGINT and SIGHUP to the script's process shut the program down
  as closing its window does (desktop.log notes the signal), the script ends
  by that signal, and nothing it started stays: no X server, no bus, nothing
  the bus started (the keyring, the accessibility bus), no WebKit process;
- a program that ends by itself hands the script its status, and nothing
  stays either;
- a service the bus started that leaves the bus's process group and
  session, and ignores SIGTERM, has ended too by the time the script ends.

"Nothing stays" is looked at the moment the script has ended: it ends only
once what it started has.

Every process the script starts carries a mark in its environment, which is
how the test finds what stayed. A throw-away HOME; only loopback.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared helpers are imported from the source tree
from e2e_window_test import (Failure, check, check_ended_by, log_lines, marked_processes,  # noqa: E402
                             signal_each, stop_signals_as_from_a_shell, wait_until)

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "run_in_session.sh")
MARK = "ORVANE_RUN_IN_SESSION_TEST"
STRAY_SERVICE = "com.kelvasori.orvanedev.TestStray"


def start(home, argv, mark, extra_env=None):
    env = {k: v for k, v in os.environ.items()
           if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_DATA_HOME",
                        "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ORVANE_DEV_AUTOMATION")}
    env.update({"HOME": home, MARK: mark,
                # The program must reach no server but loopback ones nobody listens on.
                "ORVANE_DEV_RELEASE_SERVER": "127.0.0.1:9", "ORVANE_DEV_SYNC_SERVER": "127.0.0.1:9"})
    env.update(extra_env or {})
    with open(os.path.join(home, "session-output"), "ab") as out:
        # As from a shell: a signal ignored by whoever started the test is not
        # ignored in the script.
        return subprocess.Popen([SCRIPT] + argv, env=env, stdout=out, stderr=out, stdin=subprocess.DEVNULL,
                                preexec_fn=stop_signals_as_from_a_shell)


def check_nothing_stays(mark_bytes, what):
    """Right after the script's end: none of what it started runs."""
    left = marked_processes(mark_bytes)
    signal_each(left, signal.SIGKILL)
    check(not left, f"after {what} these stayed: {left}")


def check_signal(binary, home, sig):
    mark = f"{sig.name}-{os.getpid()}-{time.monotonic_ns()}"
    mark_bytes = f"{MARK}={mark}".encode()
    ready_before = sum(1 for l in log_lines(home) if l.startswith("frontend ready: "))
    script = start(home, [binary], mark)
    try:
        def page_up():
            check(script.poll() is None, f"the script ended with {script.returncode} before the page was up")
            return sum(1 for l in log_lines(home) if l.startswith("frontend ready: ")) > ready_before
        wait_until(page_up, f"the page of the program to get {sig.name}", timeout=120)
        names = set(marked_processes(mark_bytes).values())
        check("Xvfb" in names and "dbus-daemon" in names, f"the script's processes: {names}")
        script.send_signal(sig)
        check_ended_by(script, sig, "the script")
        check(f"closing the windows on {sig.name}" in log_lines(home), f"desktop.log does not note {sig.name}")
        check_nothing_stays(mark_bytes, sig.name)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()


def check_own_end(home):
    """A program that ends by itself: its status, and nothing left."""
    mark = f"own-{os.getpid()}-{time.monotonic_ns()}"
    script = start(home, ["sh", "-c", 'test -n "$DISPLAY" && test -n "$DBUS_SESSION_BUS_ADDRESS" && exit 7'], mark)
    code = script.wait(timeout=120)
    check(code == 7, f"a program that ends with 7 under the script: {code}")
    check_nothing_stays(f"{MARK}={mark}".encode(), "the program's own end")


def check_stray_service(home):
    """A service the bus starts that leaves the bus's process group and
    session (as a daemon does) and ignores SIGTERM: the script ends only
    after it has."""
    # The bus looks for service files there only when XDG_DATA_HOME says so
    # (its own fallback is the account's home, not HOME).
    data = os.path.join(home, ".local", "share")
    services = os.path.join(data, "dbus-1", "services")
    os.makedirs(services, exist_ok=True)
    ready = os.path.join(home, "stray-started")
    with open(os.path.join(services, STRAY_SERVICE + ".service"), "w", encoding="utf-8") as f:
        f.write("[D-BUS Service]\nName=%s\nExec=/usr/bin/setsid -f /bin/sh -c 'trap \"\" TERM; "
                "echo $$ > %s; exec sleep 600'\n" % (STRAY_SERVICE, ready))
    mark = f"stray-{os.getpid()}-{time.monotonic_ns()}"
    program = ("dbus-send --session --type=method_call --dest=org.freedesktop.DBus /org/freedesktop/DBus "
               f"org.freedesktop.DBus.StartServiceByName string:{STRAY_SERVICE} uint32:0 && "
               f"while [ ! -s {ready} ]; do sleep 0.1; done && exit 7")
    script = start(home, ["sh", "-c", program], mark, {"XDG_DATA_HOME": data})
    try:
        code = script.wait(timeout=120)
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
    check(code == 7, f"the program that started the stray service ended with {code}")
    check_nothing_stays(f"{MARK}={mark}".encode(), "a service that left the bus's group")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    binary = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="orvane-run-in-session-")
    try:
        check_own_end(home)
        check_stray_service(home)
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            check_signal(binary, home, sig)
    except (Failure, OSError) as e:
        print("FAIL:", e, file=sys.stderr)
        for line in log_lines(home)[-15:]:
            print("  desktop.log:", line, file=sys.stderr)
        try:
            with open(os.path.join(home, "session-output"), encoding="utf-8", errors="replace") as f:
                for line in f.read().splitlines()[-30:]:
                    print("  output:", line, file=sys.stderr)
        except OSError:
            pass
        return 1
    finally:
        shutil.rmtree(home, ignore_errors=True)
    print("run_in_session test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
