#!/usr/bin/env bash
# How long `cat` of a large text file (200 MB by default) takes to reach the
# end of its output in the SSH terminal, headless (orvane-dev-invoke) and in
# the program's window until the end marker is painted (Xvfb,
# WebKitWebDriver), beside `ssh -tt` on the same private sshd on 127.0.0.1
# (tests/fixtures/sshd). Prints figures; asserts nothing.
#
#   bench/terminal_output_bench.sh [MEGABYTES]   (200)
#
# Uses the program as built in build/release (or $ORVANE_BENCH_PROGRAM_BUILD).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BENCH_PROGRAM_BUILD:-$repo/build/release}
"$repo/scripts/build.sh" release "$build" orvane-dev orvane-dev-invoke >/dev/null
state=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-sshd.XXXXXX")
trap '"$repo/tests/fixtures/sshd/stop_sshd.sh" "$state" >/dev/null 2>&1; rm -rf "$state"' EXIT
"$repo/tests/fixtures/sshd/start_sshd.sh" "$state" >/dev/null
ORVANE_SSHD_ENV="$state/env" python3 "$repo/bench/terminal_output_bench.py" \
  "$build/src/platform/orvane-dev" "$build/tools/orvane-dev-invoke" "${1:-200}"
