#!/usr/bin/env bash
# Times of the team space's snapshot and push (1,000 skills, 100 installed
# items), its local listing and a 1,024-member bundle install, with body size
# and peak memory; on a throw-away HOME. Prints figures; asserts nothing.
#
#   bench/team_space_bench.sh [ITERATIONS]     (7)
#
# Builds an optimised copy of the program's libraries in build/bench (or in
# $ORVANE_BENCH_BUILD).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BENCH_BUILD:-$repo/build/bench}

cmake -S "$repo/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target team_space_bench >/dev/null
"$build/team_space_bench" "${1:-7}"
