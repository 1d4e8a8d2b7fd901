#!/usr/bin/env bash
# remote_fs download and upload jobs and a 10,000-entry listing beside
# OpenSSH's `sftp -b` (loopback and a 10 ms relay, with ratios), against a
# private sshd on 127.0.0.1 (tests/fixtures/sshd; run as root). Prints
# figures; asserts nothing.
#
#   bench/remote_fs_transfer_bench.sh [MIB] [ITERATIONS]     (defaults 256 and 3)
#
# Builds an optimised copy of the program's libraries in build/bench.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build="$repo/build/bench"
# shellcheck source=bench/sshd_bench.sh
source "$repo/bench/sshd_bench.sh"
run_bench_against_sshd remote_fs_transfer_bench "${1:-256}" "${2:-3}"
