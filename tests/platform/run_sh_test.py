#!/usr/bin/env python3
"""scripts/run.sh before it becomes run_in_session.sh: its set-up and build
steps, with stand-ins for setup.sh, build.sh and run_in_session.sh in a copy
of the scripts folder.

    run_sh_test.py

- SIGTERM, SIGINT or SIGHUP to the script's process while a step runs ends
  the step and everything it started (a child that ignores SIGINT, as the
  background jobs of a script do, and takes a moment to end), the script
  runs no further step, and it ends by that signal only once all of them
  have ended;
- without a signal the steps run in order and the script becomes
  run_in_session.sh with the program and its arguments; a step that fails
  ends the script with its status.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # the shared helpers are imported from the source tree
from e2e_window_test import (Failure, check, end_marked_processes, marked_processes,  # noqa: E402
                             stop_signals_as_from_a_shell, wait_until)

HERE = os.path.dirname(os.path.abspath(__file__))
RUN_SH = os.path.join(HERE, "..", "..", "scripts", "run.sh")
MARK = "ORVANE_RUN_SH_TEST"

# A step: notes that it ran; the one named in $HOLD starts a child that runs
# until it is signalled and then takes a second to end, and waits for it;
# the one named in $FAIL ends with status 3.
STEP = r"""#!/bin/sh
name=$(basename "$0")
echo "$name $*" >> "$HOME/steps"
[ "$FAIL" = "$name" ] && exit 3
if [ "$HOLD" = "$name" ]; then
  sh -c 'trap "sleep 1; exit 0" TERM HUP; echo $$ > "$HOME/child.pid"; while :; do sleep 0.2; done' &
  wait
fi
exit 0
"""
SESSION = r"""#!/bin/sh
echo "run_in_session.sh $*" >> "$HOME/steps"
exit 0
"""


def make_repo(root):
    scripts = os.path.join(root, "scripts")
    os.makedirs(scripts)
    shutil.copy(RUN_SH, os.path.join(scripts, "run.sh"))
    for name, text in (("setup.sh", STEP), ("build.sh", STEP), ("run_in_session.sh", SESSION)):
        path = os.path.join(scripts, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, 0o755)
    return os.path.join(scripts, "run.sh")


def start(root, home, mark, env_extra):
    env = {"PATH": os.environ["PATH"], "HOME": home, MARK: mark}
    env.update(env_extra)
    # As from a shell: a signal ignored by whoever started the test is not
    # ignored in the script.
    return subprocess.Popen([os.path.join(root, "scripts", "run.sh"), "--flag", "a b"], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=stop_signals_as_from_a_shell)


def steps(home):
    try:
        with open(os.path.join(home, "steps"), encoding="utf-8") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def check_signal_during(base, step, sig):
    name = f"{sig.name} during {step}"
    root = tempfile.mkdtemp(dir=base)
    home = os.path.join(root, "home")
    os.makedirs(home)
    make_repo(root)
    mark = f"{name}-{os.getpid()}-{time.monotonic_ns()}".replace(" ", "-")
    mark_bytes = f"{MARK}={mark}".encode()
    script = start(root, home, mark, {"HOLD": step})
    try:
        wait_until(lambda: os.path.exists(os.path.join(home, "child.pid")) or script.poll() is not None,
                   f"{name}: the step's child to start", timeout=60)
        check(script.poll() is None, f"{name}: the script ended with {script.returncode} before the signal")
        script.send_signal(sig)
        # The child ignores SIGINT: the script's SIGTERM 5 s later ends it.
        try:
            code = script.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise Failure(f"{name}: the script did not end within 60 s") from None
        left = marked_processes(mark_bytes)
        check(not left, f"{name}: the script ended while these still ran: {left}")
        check(code == -sig, f"{name}: the script's status {code}, not the signal")
        ran = [line.split()[0] for line in steps(home)]
        check(ran == (["setup.sh"] if step == "setup.sh" else ["setup.sh", "build.sh"]),
              f"{name}: the steps that ran: {ran}")
    finally:
        if script.poll() is None:
            script.kill()
            script.wait()
        end_marked_processes(mark_bytes)


def check_without_signal(base):
    cases = [
        # name, environment, status, steps
        ("every step succeeds", {}, 0, ["setup.sh", "build.sh release {repo}/build/release orvane-dev",
                                        "run_in_session.sh {repo}/build/release/src/platform/orvane-dev --flag a b"]),
        ("the set-up fails", {"FAIL": "setup.sh"}, 3, ["setup.sh"]),
        ("the build fails", {"FAIL": "build.sh"}, 3, ["setup.sh", "build.sh release {repo}/build/release orvane-dev"]),
    ]
    for name, env, want_status, want_steps in cases:
        root = tempfile.mkdtemp(dir=base)
        home = os.path.join(root, "home")
        os.makedirs(home)
        make_repo(root)
        script = start(root, home, f"plain-{os.getpid()}", env)
        code = script.wait(timeout=60)
        check(code == want_status, f"{name}: status {code}")
        got = [line.rstrip() for line in steps(home)]
        check(got == [s.format(repo=root) for s in want_steps], f"{name}: steps {got}")


def main():
    base = tempfile.mkdtemp(prefix="orvane-run-sh-")
    try:
        check_without_signal(base)
        for step in ("setup.sh", "build.sh"):
            for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
                check_signal_during(base, step, sig)
    except (Failure, OSError, subprocess.TimeoutExpired) as e:
        print("FAIL:", e, file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print("run.sh test passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
