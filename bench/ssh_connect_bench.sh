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
# shellcheck source=bench/sshd_bench.sh
source "$repo/bench/sshd_bench.sh"
run_bench_against_sshd ssh_connect_bench "${1:-20}"
