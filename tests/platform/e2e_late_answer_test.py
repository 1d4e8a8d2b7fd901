#!/usr/bin/env python3
"""Page calls answered after the page has been quiet for a while, in the real
program driven by WebKitWebDriver.

    e2e_late_answer_test.py PATH/TO/orvane-dev

WebKit hands a script message a JavaScript context that it shares between
messages and lets go after about 10 s with no message and no script run.
That teardown must find no other JavaScript engine in the process: a program
that kept WebKit's context until a late answer, or that built its answers in
a context of its own, died in it now and then (a segfault in JavaScriptCore's
string table).

The main window shows a quiet page of the program's own (no front end that
could call on its own), and the page itself runs the rounds, so that no
WebDriver request breaks the silence. Each round:

- the page calls sync_api_request against the test's sync server, which
  holds the answers (several calls at once);
- nothing reaches the page for longer than WebKit keeps its context;
- the page makes a second call, which the server takes as the word to
  answer both: WebKit has made a new context for it by the time the held
  answer comes.

The program must live through every round, and every held call must get its
own answer.

Then the page reloads with calls held: the new page makes calls of its own
(the same ids and the bridge's same keys as the old page's), the old page's
answers come, and then the new page's. The new page must see only its own
answers, each exactly once.

Runs like e2e_window_test.py (virtual X server, private D-Bus session,
throw-away HOME).
"""
import collections
import http.server
import json
import os
import sys
import threading
import time

sys.dont_write_bytecode = True  # the shared helpers are imported from the source tree
import e2e_window_test as e2e  # noqa: E402
from e2e_window_test import Failure, check, wait_until  # noqa: E402

# Rounds one after the other (WebKit has one shared context at a time), each
# with several calls held at once.
ROUNDS = 8
PARALLEL = 20
# WebKit lets its context go after 10 s without a message; it looks once a
# second. A loaded machine only makes the silence longer.
QUIET_MS = 11500
QUIET_PAGE = "orvane://localhost/e2e-quiet-page"


class HoldServer(http.server.ThreadingHTTPServer):
    """Holds GET /hold/N until GET /release/N comes (or a minute has passed),
    then answers both. Notes when each came, for the test's own checks."""

    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), HoldHandler)
        self.lock = threading.Lock()
        self.releases = {}  # round -> threading.Event
        self.held_at = {}
        self.released_at = {}
        self.answered = set()  # rounds whose held calls got their answers
        self.answered_count = collections.Counter()
        self.held_count = collections.Counter()  # held calls that came, per round

    def release_event(self, round_):
        with self.lock:
            return self.releases.setdefault(round_, threading.Event())


class HoldHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        parts = self.path.strip("/").split("/")
        server = self.server
        if len(parts) != 3 or parts[0] != "sync" or parts[1] not in ("hold", "release") or not parts[2].isdigit():
            self.answer(404, {"error": "unknown path"})
            return
        kind, round_ = parts[1], int(parts[2])
        event = server.release_event(round_)
        now = time.monotonic()
        if kind == "release":
            with server.lock:
                server.released_at[round_] = now
            event.set()
            self.answer(200, {"released": round_})
            return
        with server.lock:
            server.held_at.setdefault(round_, now)
            server.held_count[round_] += 1
        released = event.wait(timeout=60)
        self.answer(200, {"held": round_, "released": released})
        with server.lock:
            server.answered.add(round_)
            server.answered_count[round_] += 1

    def answer(self, status, value):
        body = json.dumps(value).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


# Runs the rounds in the page; what each held call answered goes to
# window.__e2eLate. Returns at once.
ROUNDS_SCRIPT = """
const [rounds, quietMs, parallel] = arguments;
const call = path => window.__ORVANE__.invoke('sync_api_request', {method: 'GET', path})
  .then(v => ({ok: v}), e => ({error: String(e)}));
window.__e2eLate = [];
(async () => {
  for (let k = 0; k < rounds; k++) {
    const held = Promise.all(Array.from({length: parallel}, () => call('/hold/' + k)));
    await new Promise(resolve => setTimeout(resolve, quietMs));
    const released = call('/release/' + k);
    window.__e2eLate.push([await held, await released]);
  }
})();
return 'started';
"""


# The calls of the reload check: the old page's wait on OLD_ROUND; after the
# reload the new page's on NEW_ROUND, and it notes every answer the bridge
# hands it, whichever call it is for.
OLD_ROUND = 1000
NEW_ROUND = 1001
PROBE_ROUND = 1002
HOLD_SCRIPT = """
const [path, parallel] = arguments;
window.__e2eHeld = Array(parallel).fill(null);
window.__e2eReplies = [];
window.addEventListener('orvane-bridge:reply', e => window.__e2eReplies.push(String(e.detail)));
for (let i = 0; i < parallel; i++) {
  window.__ORVANE__.invoke('sync_api_request', {method: 'GET', path})
    .then(v => ({ok: v}), e => ({error: String(e)})).then(r => { window.__e2eHeld[i] = r; });
}
return 'started';
"""
# Calls one after the other, each answered at once: by the time the last is
# answered, answers that were on their way before the first have long come.
PROBE_SCRIPT = """
const [path, count, done] = arguments;
(async () => {
  for (let i = 0; i < count; i++) await window.__ORVANE__.invoke('sync_api_request', {method: 'GET', path});
})().then(() => done('ok'), e => done('error: ' + e));
"""
PROBES = 3


def check_reload_with_calls_held(session, server, pid):
    """Answers for a page that went reach no other page; each call is
    answered once."""
    def held(round_):
        def all_came():
            check(os.path.exists(f"/proc/{pid}"), "the program ended")
            with server.lock:
                return server.held_count[round_] == PARALLEL
        wait_until(all_came, f"the {PARALLEL} calls of round {round_} at the server")

    check(session.sync(HOLD_SCRIPT, f"/hold/{OLD_ROUND}", PARALLEL) == "started", "the old page's calls")
    held(OLD_ROUND)
    session.driver.request("POST", f"/session/{session.id}/refresh", {})
    wait_until(lambda: session.sync("return !!window.__ORVANE__ && !window.__e2eHeld"), "the reloaded page")
    check(session.sync(HOLD_SCRIPT, f"/hold/{NEW_ROUND}", PARALLEL) == "started", "the new page's calls")
    held(NEW_ROUND)

    server.release_event(OLD_ROUND).set()

    def old_answered():
        with server.lock:
            return server.answered_count[OLD_ROUND] == PARALLEL
    wait_until(old_answered, "the server to answer the old page's calls")
    server.release_event(PROBE_ROUND).set()
    check(session.run_async(PROBE_SCRIPT, f"/hold/{PROBE_ROUND}", PROBES) == "ok", "the new page's probe calls")
    server.release_event(NEW_ROUND).set()
    results = wait_until(lambda: (lambda r: r if all(x is not None for x in r) else None)(
        session.sync("return window.__e2eHeld")), "the new page's held calls to be answered")
    for one in results:
        answer = one.get("ok") if isinstance(one.get("ok"), dict) else {}
        check((answer.get("status"), answer.get("body")) == (200, {"held": NEW_ROUND, "released": True}),
              f"after the reload a call of the new page answered {one}")
    replies = session.sync("return window.__e2eReplies")
    stray = [r for r in replies if f'"held":{OLD_ROUND}' in r.replace(" ", "")]
    check(not stray, f"the new page was handed answers of the old page: {stray[:3]}")
    # The page's own calls are among them too: each id once, none twice.
    ids = collections.Counter(json.loads(r).get("id") for r in replies)
    check(all(n == 1 for n in ids.values()), f"calls answered more than once: {[i for i, n in ids.items() if n > 1]}")
    check(len(replies) >= PARALLEL + PROBES, f"the new page was handed {len(replies)} answers for its {PARALLEL + PROBES} calls")
    print(f"reload with {PARALLEL} calls held: the new page got its own answers, each once, and no other")


def run(binary, home):
    server = HoldServer()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    # The program inherits both through the driver.
    os.environ["ORVANE_DEV_SYNC_SERVER"] = f"127.0.0.1:{server.server_address[1]}"
    # WebKit's own switch to the system's allocator: JavaScriptCore's allocator
    # keeps freed memory mapped and mostly intact, so a teardown that reads
    # what another engine freed crashed only now and then (in none of 34
    # rounds here); with the system's it crashes within a round or two.
    os.environ["Malloc"] = "1"
    driver = e2e.WebDriver(e2e.stderr_path(home))
    session = None
    try:
        session = e2e.Session(driver, binary, [])
        pid = wait_until(lambda: e2e.program_pids(binary, home), "the program's process")[0]
        driver.request("POST", f"/session/{session.id}/url", {"url": QUIET_PAGE})
        wait_until(lambda: session.sync("return !!window.__ORVANE__"), "the bridge in the quiet page")
        check(session.sync(ROUNDS_SCRIPT, ROUNDS, QUIET_MS, PARALLEL) == "started", "the rounds did not start")

        # Only the server and /proc are watched meanwhile: a WebDriver
        # request would reach the page and keep WebKit's context alive.
        def rounds_done():
            if not os.path.exists(f"/proc/{pid}"):
                with server.lock:
                    reached = len(server.released_at)
                raise Failure(f"the program ended during round {reached} of {ROUNDS} (a crash on a late answer?)")
            with server.lock:
                return len(server.answered) == ROUNDS and all(server.answered_count[k] == PARALLEL for k in range(ROUNDS))
        per_round = QUIET_MS / 1000 + 20
        wait_until(rounds_done, "every round's held call to be answered", timeout=ROUNDS * per_round, interval=0.5)
        results = wait_until(lambda: (lambda r: r if len(r) == ROUNDS else None)(
            session.sync("return window.__e2eLate")), "the page to note every round")
        for k, (held, released) in enumerate(results):
            for one in held:
                answer = one.get("ok") if isinstance(one.get("ok"), dict) else {}
                check((answer.get("status"), answer.get("body")) == (200, {"held": k, "released": True}),
                      f"round {k}: a held call answered {one}")
            check("ok" in released, f"round {k}: the releasing call answered {released}")
        with server.lock:
            quiet = [server.released_at[k] - server.held_at[k] for k in range(ROUNDS)]
        check(min(quiet) > 10.5, f"a round was not quiet for long enough: {min(quiet):.1f} s")
        print(f"{ROUNDS} rounds of {PARALLEL} late answers, quiet {min(quiet):.1f}-{max(quiet):.1f} s before each")
        check_reload_with_calls_held(session, server, pid)
    finally:
        if session is not None:
            session.close()
            # A loaded machine may take a while over the shutdown: the driver
            # stays until then.
            try:
                wait_until(lambda: not e2e.program_running(binary, home), "the program to end after its window",
                           timeout=120)
            finally:
                driver.stop()
                server.shutdown()
        else:
            driver.stop()
            server.shutdown()
    e2e.wait_for_program_end(binary, home, "the program to end")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    if os.environ.get(e2e.INSIDE) != "1":
        return e2e.reexec_inside_session("orvane-e2e-late-", __file__)
    binary = os.path.abspath(sys.argv[1])
    home = os.environ["HOME"]
    try:
        run(binary, home)
    except (Failure, OSError) as e:
        print("FAIL:", e, file=sys.stderr)
        for line in e2e.log_lines(home)[-20:]:
            print("  desktop.log:", line, file=sys.stderr)
        try:
            with open(e2e.stderr_path(home), encoding="utf-8", errors="replace") as f:
                for line in f.read().splitlines()[-40:]:
                    print("  stderr:", line, file=sys.stderr)
        except OSError:
            pass
        return 1
    print("e2e late answer test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
