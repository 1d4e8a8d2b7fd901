#!/usr/bin/env bash
# The CPU time and wake-ups of the whole process while nothing moves: a
# tunnel holding 6 idle connections, the tunnel with none, and an SSH
# terminal at its prompt, beside `ssh -N -L` and `ssh -tt` on the same
# private sshd on 127.0.0.1 (tests/fixtures/sshd). Prints figures; asserts
# nothing.
#
#   bench/idle_bench.sh [SECONDS]   (20)
#
# Builds an optimised copy of the program's libraries in build/bench (or in
# $ORVANE_BENCH_BUILD).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BENCH_BUILD:-$repo/build/bench}
# shellcheck source=bench/sshd_bench.sh
source "$repo/bench/sshd_bench.sh"
run_bench_against_sshd idle_bench "${1:-20}"
