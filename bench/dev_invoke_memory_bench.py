#!/usr/bin/env python3
"""Peak memory and threads of orvane-dev-invoke --stdin answering many large
reads: N lines of remote_fs_read_head of a 4 MiB file (answers of 5.6 MB),
with the caller reading the answers as they come, and with the caller
leaving them unread for a while before it reads them all. Prints figures;
asserts nothing but that every answer came.

    dev_invoke_memory_bench.py TOOL SSHD_ENV [N...]   (100 1000)

A tool whose resident memory passes ORVANE_BENCH_RSS_CEILING_MB (4096) is
killed there, so that a tool without a bound does not take the machine.
"""
import base64
import json
import os
import pwd
import resource
import subprocess
import sys
import tempfile
import threading
import time

MAX_BYTES = 4 << 20
UNREAD_SECONDS = int(os.environ.get("ORVANE_BENCH_UNREAD_SECONDS", "10"))
RSS_CEILING_KIB = int(os.environ.get("ORVANE_BENCH_RSS_CEILING_MB", "4096")) << 10


def sshd_env(path):
    env = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.strip().partition("=")
            if key:
                env[key] = value
    return env


def status_field(pid, name):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def run(tool, lines, unread, home):
    env = dict(os.environ, HOME=home)
    with tempfile.TemporaryFile() as requests:
        requests.write(lines)
        requests.seek(0)
        proc = subprocess.Popen([tool, "--stdin"], stdin=requests, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
    peak_threads = 0
    ceiling_hit = False
    done = threading.Event()

    def sample():
        nonlocal peak_threads, ceiling_hit
        while not done.is_set():
            peak_threads = max(peak_threads, status_field(proc.pid, "Threads"))
            if not ceiling_hit and status_field(proc.pid, "VmRSS") > RSS_CEILING_KIB:
                ceiling_hit = True
                proc.kill()
            time.sleep(0.005)

    sampler = threading.Thread(target=sample)
    sampler.start()
    started = time.monotonic()
    if unread:
        time.sleep(UNREAD_SECONDS)
    answers = 0
    wrong = 0
    for line in proc.stdout:
        answers += 1
        if not line.startswith(b'{"ok":{"bytes_b64":'):
            wrong += 1
    _, status, usage = os.wait4(proc.pid, 0)
    done.set()
    sampler.join()
    return (answers, wrong, usage.ru_maxrss, peak_threads, time.monotonic() - started,
            os.waitstatus_to_exitcode(status), ceiling_hit)


def main():
    tool, env_path = sys.argv[1], sys.argv[2]
    counts = [int(n) for n in sys.argv[3:]] or [100, 1000]
    env = sshd_env(env_path)
    user = env["SSH_TEST_USER"]
    remote = os.path.join(env["SSH_TEST_HOME"], f"orvane-bench-head-{os.getpid()}")
    with open(remote, "wb") as f:
        f.write(os.urandom(MAX_BYTES))
    entry = pwd.getpwnam(user)
    os.chown(remote, entry.pw_uid, entry.pw_gid)
    cfg = {"host": env["SSHD_HOST"], "port": int(env["SSHD_PORT"]), "username": user, "password": None,
           "privateKey": env["SSH_KEY_ED25519"], "installRoot": "~/orvane", "remotePort": 1, "localPort": 1,
           "authUsername": None, "authPassword": None}
    try:
        with tempfile.TemporaryDirectory() as home:
            print(f"{'reads':>6} {'caller':>9} {'peak RSS':>10} {'threads':>8} {'seconds':>8}")
            for n in counts:
                lines = b"".join(
                    json.dumps({"cmd": "remote_fs_read_head",
                                "args": {"cfg": cfg, "path": remote, "maxBytes": MAX_BYTES, "mtime": 1,
                                         "cancelTokenId": i + 1}}).encode() + b"\n" for i in range(n))
                for unread in (False, True):
                    answers, wrong, rss_kib, threads, seconds, code, ceiling = run(tool, lines, unread, home)
                    caller = f"unread {UNREAD_SECONDS}s" if unread else "reads"
                    note = "" if answers == n and wrong == 0 and code == 0 else \
                        f"  ({answers} answers, {wrong} not a read, exit {code})"
                    if ceiling:
                        note = f"  (killed at the {RSS_CEILING_KIB >> 10} MB ceiling after {answers} answers)"
                    print(f"{n:>6} {caller:>9} {rss_kib / 1024:>7.0f} MB {threads:>8} {seconds:>8.1f}{note}", flush=True)
    finally:
        os.unlink(remote)


if __name__ == "__main__":
    main()
