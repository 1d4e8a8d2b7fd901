#!/usr/bin/env bash
# Peak memory and threads of orvane-dev-invoke --stdin answering 100 and
# 1,000 reads of 4 MiB each from the private sshd on 127.0.0.1
# (tests/fixtures/sshd), with the caller reading the answers and with the
# caller leaving them unread for 10 s first. Prints figures; asserts nothing.
#
#   bench/dev_invoke_memory_bench.sh [N...]   (100 1000)
#
# Uses the tool as built in build/release (or $ORVANE_BENCH_PROGRAM_BUILD).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BENCH_PROGRAM_BUILD:-$repo/build/release}
"$repo/scripts/build.sh" release "$build" orvane-dev-invoke >/dev/null
state=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-sshd.XXXXXX")
trap '"$repo/tests/fixtures/sshd/stop_sshd.sh" "$state" >/dev/null 2>&1; rm -rf "$state"' EXIT
"$repo/tests/fixtures/sshd/start_sshd.sh" "$state" >/dev/null
python3 "$repo/bench/dev_invoke_memory_bench.py" "$build/tools/orvane-dev-invoke" "$state/env" "$@"
