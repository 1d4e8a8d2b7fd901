#!/usr/bin/env bash
# Median time to open an SSH session and run `uname -sm` on the blocking
# stack, the asynchronous stack and OpenSSH's ssh client, against a private
# sshd on 127.0.0.1 (tests/fixtures/sshd). Prints figures; asserts nothing.
#
#   bench/ssh_connect_bench.sh [ITERATIONS]     (default 20)
#
# Builds an optimised copy of the program's libraries in build/bench.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build/bench"
state=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-sshd.XXXXXX")
trap '"$repo/tests/fixtures/sshd/stop_sshd.sh" "$state" >/dev/null 2>&1; rm -rf "$state"' EXIT

cmake -S "$repo/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target ssh_connect_bench >/dev/null

"$repo/tests/fixtures/sshd/start_sshd.sh" "$state" >/dev/null
ORVANE_SSHD_ENV="$state/env" "$build/ssh_connect_bench" "${1:-20}"
