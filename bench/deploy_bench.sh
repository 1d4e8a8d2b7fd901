#!/usr/bin/env bash
# Median time to upload a package with our SCP upload and with OpenSSH's scp,
# and of a Quick-mode ensure_remote_server on a healthy service against
# `ssh host true`, against a private sshd on 127.0.0.1 (tests/fixtures/sshd)
# and the test release server serving the fixture service packages. Prints
# figures and ratios; asserts nothing.
#
#   bench/deploy_bench.sh [MIB] [ITERATIONS]     (64, 7)
#
# Builds an optimised copy of the program's libraries in build/bench (or in
# $ORVANE_BENCH_BUILD).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BENCH_BUILD:-$repo/build/bench}
state=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-sshd.XXXXXX")
packages=$(mktemp -d "${TMPDIR:-/tmp}/orvane-bench-packages.XXXXXX")
trap '"$repo/tests/fixtures/sshd/stop_sshd.sh" "$state" >/dev/null 2>&1; rm -rf "$state" "$packages"' EXIT

cmake -S "$repo/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target deploy_bench >/dev/null

"$repo/tests/fixtures/sshd/start_sshd.sh" "$state" >/dev/null
"$repo/tests/fixtures/service_package/build_packages.sh" "$packages" >/dev/null
ORVANE_SSHD_ENV="$state/env" ORVANE_SERVICE_PACKAGES="$packages" "$build/deploy_bench" "${1:-64}" "${2:-7}"
