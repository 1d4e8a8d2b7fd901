#!/usr/bin/env bash
# Figures of the team space, each step through the command dispatcher in a
# process of its own, with its peak memory beside its payload: the front
# end's pull of 1,000 changed personal assets from the test sync server
# beside the same downloads by `curl --parallel` (and by curl one at a time),
# snapshot and push of 1,000 skills and 100 installed items (with the body
# size), the local listing, and a 1,024-member bundle install; on a
# throw-away HOME. Prints figures; asserts nothing. Needs python3 and curl.
#
#   bench/team_space_bench.sh [ITERATIONS [STEP...]]   (7; steps: pull
#                                                      snapshot push list bundle)
#
# Builds an optimised copy of the program's libraries in build/bench (or in
# $ORVANE_BENCH_BUILD).
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
build=${ORVANE_BENCH_BUILD:-$repo/build/bench}

cmake -S "$repo/bench" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target team_space_bench >/dev/null
"$build/team_space_bench" "${1:-7}" "${@:2}"
