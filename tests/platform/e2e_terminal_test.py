#!/usr/bin/env python3
"""A terminal that prints faster than the page paints, in the real program.

    e2e_terminal_test.py PATH/TO/orvane-dev

Needs the private test sshd (ORVANE_SSHD_ENV) and the fixture service
packages (ORVANE_SERVICE_PACKAGES); ctest's fixtures provide both. Runs like
e2e_frontend_test.py (virtual X server, private D-Bus session with an
unlocked keyring, throw-away HOME). A profile made in the SSH view for the
rig, and the workbench console's SSH terminal connected to it; then, with
clicks and typing only:

- `yes`: while it prints, the page answers WebDriver's scripts within
  seconds, and neither the program nor its web process grows;
- Ctrl-C ends it: the command typed after it prints its answer within
  seconds;
- `seq` of 16 megabytes, then an end marker: the marker is painted,
  and no write was dropped on the way (the page reports no error);
- the page reloaded while `yes` prints and the page holds all the output
  the terminal may have out: the new page has no widget for the terminal,
  which stays held at its bound (the page is handed little) until the user
  opens it again; then its output flows, and Ctrl-C and a command typed
  after it reach the same shell;
- the same page navigated to another page that takes the output: what the
  old page held goes with it, so the output reaches the next page as soon
  as it listens; back on the front end, held again until the user opens
  the terminal;
- SIGTERM while `yes` prints: the program ends within the bound of its
  shutdown, as with an idle terminal.

Whatever happens, the program and WebKitWebDriver are stopped.
"""
import os
import signal
import sys
import time

sys.dont_write_bytecode = True  # the shared helpers below are imported from the source tree
import e2e_window_test as e2e  # noqa: E402
from e2e_frontend_test import (CTRL, ENTER, TERMINAL_CONNECTED, UI_TIMEOUT, Page, check_terminal,  # noqa: E402
                               create_profile, driving, open_ssh_view, run_against_rig_account)

from e2e_window_test import Failure, check, log_lines, wait_until  # noqa: E402

# How long a script may take to be answered while the terminal prints: a
# page that parses what it is given in slices answers between two of them;
# one that is given output faster than it parses got none in 75 s.
ANSWER_BOUND = 5.0
FLOOD_SECONDS = 10.0
# What the program may grow by during the flood: it grew by a gigabyte a
# minute when it queued every chunk of output for a page that could not
# keep up.
GROWTH_BOUND_KB = 32 * 1024
# The web process's garbage collector lets it swing by a few hundred
# megabytes while output streams through; it must not grow beyond that.
WEB_GROWTH_BOUND_KB = 512 * 1024
# Lines of `seq`: 16 MB of output, which the widget takes 10 s to parse
# and draw on a quiet machine.
SEQ_LINES = 2_000_000
SEQ_BOUND = 240.0
# After Ctrl-C the page still parses what was on its way (the terminal's
# bound and SSH's window): seconds, a dozen on a machine loaded far beyond
# its cores. It never came back when the page took output without end.
PROMPT_BOUND = 45.0
# The program's own shutdown bound is 5 s.
SHUTDOWN_BOUND = 15.0
FRONTEND_ERROR = "frontend unhandled-error: "


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="utf-8") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def processes(binary, home):
    """{name: pid} of the program and its web process."""
    pids = e2e.program_pids(binary, home)
    check(len(pids) == 1, f"the program's processes: {pids}")
    web = [pid for pid, (name, _) in e2e.child_processes(pids[0]).items() if name.startswith("WebKitWebProces")]
    check(len(web) == 1, f"the program's web processes: {web}")
    return {"program": pids[0], "web process": web[0]}


def answer_time(page):
    """Seconds until the page answers a script; fails past ANSWER_BOUND."""
    start = time.monotonic()
    try:
        value = page.driver.request("POST", page.base + "/execute/sync", {"script": "return 1", "args": []},
                                    timeout=ANSWER_BOUND)
    except Failure as e:
        raise Failure(f"the page did not answer a script within {ANSWER_BOUND} s while the terminal printed: {e}")
    check(value == 1, f"the script answered {value!r}")
    return time.monotonic() - start


def rows(page):
    return [r.strip() for r in (page.text(".xterm-rows") or "").splitlines()]


def ctrl_c(page):
    actions = [{"type": "keyDown", "value": CTRL}, {"type": "keyDown", "value": "c"},
               {"type": "keyUp", "value": "c"}, {"type": "keyUp", "value": CTRL}]
    page.driver.request("POST", page.base + "/actions",
                        {"actions": [{"type": "key", "id": "keyboard", "actions": actions}]})
    page.driver.request("DELETE", page.base + "/actions")


def start_yes(page):
    page.keys("yes" + ENTER)
    wait_until(lambda: rows(page).count("y") > 3, "yes to fill the terminal", timeout=UI_TIMEOUT, interval=0.2)


def flood(page, binary, home):
    """`yes`: the page answers, memory stays; Ctrl-C brings the prompt back."""
    start_yes(page)
    procs = processes(binary, home)
    before = {name: rss_kb(pid) for name, pid in procs.items()}
    most = dict(before)
    slowest = 0.0
    end = time.monotonic() + FLOOD_SECONDS
    while time.monotonic() < end:
        slowest = max(slowest, answer_time(page))
        most = {name: max(most[name], rss_kb(pid)) for name, pid in procs.items()}
        time.sleep(0.2)
    after = {name: rss_kb(pid) for name, pid in procs.items()}
    print(f"yes: slowest answer {slowest:.2f} s; memory in KiB before {before}, at most {most}, after {after}",
          file=sys.stderr)
    check(after["program"] - before["program"] < GROWTH_BOUND_KB,
          f"the program grew from {before['program']} to {after['program']} KiB in {FLOOD_SECONDS} s of yes")
    check(most["web process"] - before["web process"] < WEB_GROWTH_BOUND_KB,
          f"the web process grew from {before['web process']} to {most['web process']} KiB in {FLOOD_SECONDS} s")

    ctrl_c(page)
    stopped = time.monotonic()
    page.keys("echo mark-$((6*7))" + ENTER)
    wait_until(lambda: "mark-42" in rows(page), "the answer of a command typed after Ctrl-C", timeout=PROMPT_BOUND,
               interval=0.1)
    print(f"yes: prompt back {time.monotonic() - stopped:.2f} s after Ctrl-C", file=sys.stderr)


def large_output(page, home):
    """Tens of megabytes, then a marker: painted, nothing dropped."""
    start = time.monotonic()
    slowest = 0.0
    page.keys(f"seq 1 {SEQ_LINES}; echo end-$((6*7))" + ENTER)

    def painted():
        nonlocal slowest
        slowest = max(slowest, answer_time(page))
        return "end-42" in rows(page)
    wait_until(painted, "the marker after seq", timeout=SEQ_BOUND, interval=0.5)
    print(f"seq: marker painted after {time.monotonic() - start:.1f} s, slowest answer {slowest:.2f} s",
          file=sys.stderr)
    check(not any(l.startswith(FRONTEND_ERROR) for l in log_lines(home)),
          f"the page reported errors: {[l for l in log_lines(home) if l.startswith(FRONTEND_ERROR)][:5]}")


# Counts the terminal output the page is handed after it subscribes (a
# handler that subscribes after the front end's sees only new events).
COUNT_OUTPUT = """
const done = arguments[0];
window.__e2eOutput = 0;
window.__ORVANE__.listen('ssh-terminal-output', e => {
  window.__e2eOutput += e.payload.data.length;
}).then(() => done(performance.now()), e => done('error: ' + e));
"""
# After a reload the new page has no widget for the terminal until the user
# opens it: the terminal stays held at its bound (1 MiB and one read, in
# base64 a third more) instead of running on into nothing, which handed the
# page 3.9 MB a second. The counting handler sees at most twice that: what
# the terminal emitted while no page listened goes to the handlers there are
# when the page subscribes, and this one may come first and take it at once.
HELD_SECONDS = 8.0
HELD_BOUND_CHARS = 4 << 20
# Several times what the terminal has out at most: output flows again.
FLOWING_CHARS = 8 << 20

# Holds every event of the terminal it is handed (its handler's promise never
# settles) and counts what the terminal counts against its bound.
HOLD_OUTPUT = """
const done = arguments[0];
window.__e2eHeldCost = 0;
window.__ORVANE__.listen('ssh-terminal-output', e => {
  window.__e2eHeldCost += atob(e.payload.data).length + 256;
  return new Promise(() => {});
}).then(() => done('ok'), e => done('error: ' + e));
"""
TERMINAL_BOUND = 1 << 20
# Another address of the program's own pages: the front end mounts there too.
OTHER_PAGE = "orvane://localhost/e2e-other-page"


def hold_all_output(page):
    """Starts `yes` in a page that holds every event of it: the terminal
    stops once all it may have out is there."""
    start_yes(page)
    check(page.session.run_async(HOLD_OUTPUT) == "ok", "holding the terminal's output failed")
    wait_until(lambda: page.session.sync("return window.__e2eHeldCost") >= TERMINAL_BOUND,
               "the page to hold all the terminal has out", timeout=UI_TIMEOUT, interval=0.2)


def reopen_terminal(page):
    """The user opens the terminal again: the same shell, still printing,
    runs on and answers Ctrl-C and a command typed after it."""
    handed = lambda: page.session.sync("return window.__e2eOutput")  # noqa: E731
    page.click('nav.navbar button[aria-label="会话"]')
    page.click(".console-tabs .console-tab:nth-child(2)")
    page.find('[data-testid="terminal-panel"]')
    try:
        wait_until(lambda: handed() > FLOWING_CHARS, "the terminal's output to flow again", timeout=UI_TIMEOUT,
                   interval=0.2)
    except Failure as e:
        raise Failure(f"{e}: {handed()} base64 characters handed, the label reads "
                      f"{page.text('[data-testid=terminal-label]')!r}, the last rows {rows(page)[-3:]}") from None
    check(page.text('[data-testid="terminal-label"]') == TERMINAL_CONNECTED,
          f"the terminal's label: {page.text('[data-testid=terminal-label]')!r}")
    page.click(".xterm-screen")
    wait_until(lambda: page.session.sync(
        "return document.activeElement && document.activeElement.classList.contains('xterm-helper-textarea')"),
        "the terminal to take the keyboard", timeout=UI_TIMEOUT, interval=0.2)
    # A page that parses at full speed now and then fails a key action
    # (WebKitWebDriver's "unknown error"); a second Ctrl-C does no harm.
    for attempt in range(3):
        try:
            ctrl_c(page)
            break
        except Failure:
            if attempt == 2:
                raise
    page.keys("echo back-$((6*7))" + ENTER)
    wait_until(lambda: "back-42" in rows(page), "the answer of a command typed after the page came back",
               timeout=PROMPT_BOUND, interval=0.1)


def check_held(page, how):
    """While no widget shows the terminal it stays held at its bound."""
    handed = lambda: page.session.sync("return window.__e2eOutput")  # noqa: E731
    end = time.monotonic() + HELD_SECONDS
    while time.monotonic() < end:
        check(handed() < HELD_BOUND_CHARS,
              f"the terminal ran on with no widget to show it: {handed()} base64 characters "
              f"handed to the page within {HELD_SECONDS} s of the {how}")
        time.sleep(0.2)
    print(f"{how}: {handed()} base64 characters handed to the page while no widget showed the terminal",
          file=sys.stderr)


def reload_while_printing(page, home):
    """A reload while `yes` prints into a page that holds all of it: the
    old page's share goes with it, the terminal stays held while no widget
    shows it, and runs on, usable, once the user opens it again."""
    hold_all_output(page)
    mounted = sum(1 for l in log_lines(home) if l.startswith("frontend react-mounted: "))
    page.driver.request("POST", page.base + "/refresh", {})
    wait_until(lambda: sum(1 for l in log_lines(home) if l.startswith("frontend react-mounted: ")) > mounted,
               "the page to mount again", timeout=UI_TIMEOUT)
    # What the old page held went with it; what the terminal emitted since
    # went to the new front end, which holds it, before a handler of the
    # test's own could subscribe (the navigation below shows the release on
    # a page that takes the output).
    listened = page.session.run_async(COUNT_OUTPUT)
    check(isinstance(listened, (int, float)), f"listening for the terminal's output failed: {listened}")
    check_held(page, "reload")
    reopen_terminal(page)


def navigate_while_printing(page, home):
    """A navigation to another page of the front end while the page holds
    all the terminal's output: what the old page held goes with it (a page
    WebKit keeps in its back-forward cache is never collected, so the
    terminal stayed held for good); the next page holds the terminal until
    the user opens it there; then the same back to the first address."""
    front_end = page.session.sync("return location.href")
    hold_all_output(page)
    for address, how in ((OTHER_PAGE, "navigation"), (front_end, "return to the first page")):
        mounted = sum(1 for l in log_lines(home) if l.startswith("frontend react-mounted: "))
        page.driver.request("POST", page.base + "/url", {"url": address})
        wait_until(lambda: sum(1 for l in log_lines(home) if l.startswith("frontend react-mounted: ")) > mounted,
                   f"the front end to mount after the {how}", timeout=UI_TIMEOUT)
        listened = page.session.run_async(COUNT_OUTPUT)
        check(isinstance(listened, (int, float)), f"listening for the terminal's output failed: {listened}")
        check_held(page, how)
        reopen_terminal(page)
        if how == "navigation":
            hold_all_output(page)


def sigterm_while_printing(page, binary, home):
    pid = processes(binary, home)["program"]
    start_yes(page)
    sent = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    wait_until(lambda: not e2e.program_running(binary, home), "the program to end after SIGTERM",
               timeout=SHUTDOWN_BOUND, interval=0.05)
    print(f"SIGTERM while yes prints: ended after {time.monotonic() - sent:.2f} s", file=sys.stderr)
    check("closing the windows on SIGTERM" in log_lines(home), "desktop.log does not note the signal")


def connect_terminal(page):
    page.click('nav.navbar button[aria-label="会话"]')
    check_terminal(page)


def run(driver, binary, home, rig, shots):
    session = e2e.Session(driver, binary, [])
    page = Page(session, shots)
    with driving(page, driver):
        wait_until(lambda: any(l.startswith("frontend react-mounted: ") for l in log_lines(home)),
                   "the front end to mount", timeout=UI_TIMEOUT)
        open_ssh_view(page)
        create_profile(page, rig)
        connect_terminal(page)
        flood(page, binary, home)
        large_output(page, home)
        page.screenshot("large-output")
        reload_while_printing(page, home)
        navigate_while_printing(page, home)
        sigterm_while_printing(page, binary, home)


def main():
    # Under AddressSanitizer freed memory waits in a quarantine of hundreds
    # of megabytes before it is used again; the program gets none, so that
    # its growth during the flood is what it holds, not what it has freed.
    if "ASAN_OPTIONS" in os.environ:
        os.environ["ASAN_OPTIONS"] += ":quarantine_size_mb=0"
    return run_against_rig_account(__doc__, __file__, "terminal", run)


if __name__ == "__main__":
    sys.exit(main())
