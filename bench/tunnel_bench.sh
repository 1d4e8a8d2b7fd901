#!/usr/bin/env bash
# Bulk throughput (one connection and four at once, each way) and the median
# time to first byte of a fresh connection, through the loopback tunnel and
# through OpenSSH's `ssh -L`, against a private sshd on 127.0.0.1
# (tests/fixtures/sshd). Prints figures and ratios; asserts nothing.
#
#   bench/tunnel_bench.sh [MIB_PER_TRANSFER] [FIRST_BYTE_SAMPLES]   (256, 30)
#
# Builds an optimised copy of the program's libraries in build/bench (or in
# $ORVANE_BENCH_BUILD).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BENCH_BUILD:-$repo/build/bench}
# shellcheck source=bench/sshd_bench.sh
source "$repo/bench/sshd_bench.sh"
run_bench_against_sshd tunnel_bench "${1:-256}" "${2:-30}"
